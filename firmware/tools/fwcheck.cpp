// Build-time guard: refuses a firmware pair that must never reach a device.
// Usage: fwcheck <image> <check-text> [<stamp-file>]
// Exit 0 and touch the stamp file when the pair is sound; otherwise a message naming the
// file and the broken rule on stderr, and exit 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "firmware/firmware.h"

namespace {

std::optional<qel::firmware::buffer> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  qel::firmware::buffer data((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: fwcheck <image> <check-text> [<stamp-file>]\n";
    return 2;
  }
  const std::string imagePath = argv[1];
  const std::string chkPath = argv[2];
  const auto image = ReadFile(imagePath);
  if (!image) {
    std::cerr << "fwcheck: " << imagePath << ": cannot read the firmware image\n";
    return 1;
  }
  const auto chk = ReadFile(chkPath);
  if (!chk) {
    std::cerr << "fwcheck: " << chkPath << ": cannot read the check text\n";
    return 1;
  }
  const auto verdict = qel::firmware::VerifyPair(*image, *chk);
  switch (verdict.rule) {
    case qel::firmware::PairRule::Ok:
      break;
    case qel::firmware::PairRule::Size:
      std::cerr << "fwcheck: " << imagePath << ": " << verdict.error << "\n";
      return 1;
    case qel::firmware::PairRule::CheckText:
      std::cerr << "fwcheck: " << chkPath << ": " << verdict.error << "\n";
      return 1;
    case qel::firmware::PairRule::Sum:
      std::cerr << "fwcheck: " << imagePath << " with " << chkPath << ": " << verdict.error << "\n";
      return 1;
  }
  if (argc == 4) {
    std::ofstream stamp(argv[3], std::ios::trunc);
    stamp << "ok " << image->size() << "\n";
    if (!stamp) {
      std::cerr << "fwcheck: " << argv[3] << ": cannot write the stamp file\n";
      return 1;
    }
  }
  return 0;
}
