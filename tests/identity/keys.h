#pragma once
// RSA keys for the identity tests, made once per test program with the openssl command line,
// which is also the independent reference the signer's output is checked against.
#include <string>

namespace brevant_vops::testing {

struct KeyFiles {
  std::string dir;
  std::string pkcs8;        // 2048-bit, "PRIVATE KEY"
  std::string pkcs1;        // the same key, "RSA PRIVATE KEY"
  std::string other;        // a second 2048-bit key
  std::string small;        // 1024-bit
  std::string ec;           // P-256
};

const KeyFiles& key_files();

// Runs a shell command and returns its standard output; fails the test on a non-zero status.
std::string shell(const std::string& command);
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

}  // namespace brevant_vops::testing
