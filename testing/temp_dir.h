// A fresh directory for one test, removed with everything in it when the
// TempDir goes out of scope. With the environment variable KIVRAN_KEEP_TMP
// set (to anything), the directory is left in place and its path printed on
// standard error, so a failing test's files can be looked at.
#ifndef KIVRAN_TESTING_TEMP_DIR_H_
#define KIVRAN_TESTING_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace kivran {

class TempDir {
 public:
  // Creates kivran-XXXXXX under $TMPDIR (or /tmp when it is unset or
  // empty). Throws std::runtime_error when the directory cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory: absolute, free of symbolic links and "." or ".." steps,
  // without a trailing slash.
  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string Path(std::string_view name) const;
  // Writes `bytes` as the whole content of `name`.
  void Put(std::string_view name, std::string_view bytes) const;
  // The whole content of `name`; empty when it cannot be read.
  std::string Get(std::string_view name) const;
  bool Exists(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace kivran

#endif  // KIVRAN_TESTING_TEMP_DIR_H_
