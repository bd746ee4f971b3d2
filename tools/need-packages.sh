#!/bin/sh
# tools/need-packages.sh [--install | --list] GROUP...
#
# Checks that the Debian packages of the groups in tools/debian-packages are
# installed. With --install, run as root on a machine with apt-get, it
# installs what is missing (apt-get update, then apt-get install); otherwise
# it names the missing packages and the exact command to run, and fails.
# Without dpkg-query (not Debian) it checks nothing. With --list it prints
# the groups' packages on one line and checks nothing.
set -eu
here=$(dirname "$0")
mode=check
case ${1:-} in
  --install | --list)
    mode=${1#--}
    shift
    ;;
esac

wanted=
for group in "$@"; do
  line=$(sed -n "s/^$group: *//p" "$here/debian-packages")
  if [ -z "$line" ]; then
    echo "need-packages: no group '$group' in $here/debian-packages" >&2
    exit 2
  fi
  wanted="$wanted $line"
done
if [ "$mode" = list ]; then
  echo $wanted
  exit 0
fi
command -v dpkg-query >/dev/null 2>&1 || exit 0

missing=
for p in $wanted; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case $status in
    *" installed") ;;
    *) missing="$missing $p" ;;
  esac
done
[ -z "$missing" ] && exit 0

if [ "$mode" = install ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null
then
  echo "Installing the Debian packages that are missing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  # shellcheck disable=SC2086  # one word per package
  apt-get install -y --no-install-recommends $missing
  exit 0
fi
echo "These Debian packages are missing:$missing" >&2
if [ "$(id -u)" = 0 ]; then
  echo "Install them with:  apt-get install$missing" >&2
else
  echo "Install them with:  sudo apt-get install$missing" >&2
fi
exit 1
