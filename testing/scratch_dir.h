// A fresh, empty directory for one test, removed with everything in it when
// the test is done, and small helpers to lay out and inspect its files.
#ifndef KIVRAN_TESTING_SCRATCH_DIR_H_
#define KIVRAN_TESTING_SCRATCH_DIR_H_

#include <string>
#include <string_view>

namespace kivran {

class ScratchDir {
 public:
  ScratchDir();  // under the test's temporary directory
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The directory, without a trailing "/".
  const std::string& Path() const { return path_; }
  // The host path of `name` inside the directory.
  std::string File(std::string_view name) const;
  // Writes `bytes` as the whole content of `name`.
  void Put(std::string_view name, std::string_view bytes) const;
  // The whole content of `name`; empty when it cannot be read.
  std::string Get(std::string_view name) const;
  bool Exists(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace kivran

#endif  // KIVRAN_TESTING_SCRATCH_DIR_H_
