#!/bin/sh
# tools/need-packages.sh [--install | --list] [--also "GROUP..."] GROUP...
#
# Checks that the Debian packages of the groups in tools/debian-packages are
# installed. With --install, run as root on a machine with apt-get, it
# installs what is missing (apt-get update, then apt-get install); otherwise
# it names the missing packages and the exact command to run, and fails.
# --also names groups that other commands will ask for later: they never
# fail the check, but when something is missing their missing packages join
# the command to run, so that a sysop installs everything in one round.
# Without dpkg-query (not Debian) it checks nothing. With --list it prints
# the groups' packages on one line and checks nothing.
set -eu
here=$(dirname "$0")
mode=check
also_groups=
while [ $# -gt 0 ]; do
  case $1 in
    --install | --list)
      mode=${1#--}
      shift
      ;;
    --also)
      also_groups=${2:-}
      shift 2
      ;;
    *) break ;;
  esac
done

packages_of() {
  list=
  for group in "$@"; do
    line=$(sed -n "s/^$group: *//p" "$here/debian-packages")
    if [ -z "$line" ]; then
      echo "need-packages: no group '$group' in $here/debian-packages" >&2
      exit 2
    fi
    list="$list $line"
  done
  echo $list
}

missing_of() {
  list=
  for p in "$@"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case $status in
      *" installed") ;;
      *) list="$list $p" ;;
    esac
  done
  echo $list
}

wanted=$(packages_of "$@")
# shellcheck disable=SC2086  # one word per group
also=$(packages_of $also_groups)
if [ "$mode" = list ]; then
  echo $wanted
  exit 0
fi
command -v dpkg-query >/dev/null 2>&1 || exit 0

# shellcheck disable=SC2086  # one word per package
missing=$(missing_of $wanted)
[ -z "$missing" ] && exit 0

if [ "$mode" = install ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null
then
  echo "Installing the Debian packages that are missing: $missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y --no-install-recommends $missing
  exit 0
fi
later=
for p in $(missing_of $also); do
  case " $missing $later " in
    *" $p "*) ;;
    *) later="$later $p" ;;
  esac
done
all="$missing$later"
echo "These Debian packages are missing: $missing" >&2
if [ -n "$later" ]; then
  echo "The other make commands will need these too:$later" >&2
fi
if [ "$(id -u)" = 0 ]; then
  echo "Install them with:  apt-get update && apt-get install $all" >&2
else
  echo "Install them as root:  su -c 'apt-get update && apt-get install $all'" >&2
fi
exit 1
