// The ustar archive of a vop's files: headers byte for byte, archives that Python's tarfile and
// GNU tar read back whole, refusals that come before the first byte, and failures after it
// that cut the stream (never a clean end) and leave one warning with the error's code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "file_fixture.h"
#include "log/log.h"
#include "store/file_export.h"

namespace brevant_vops::store {
namespace {
namespace BV_FILE_SCOPE {

using nlohmann::json;
using testing::file_failed;
using testing::FileStoreTest;
using testing::outcome;

// This refusal is for keys that fit neither the 100-byte name field alone nor a name/prefix split
// at a slash.
const std::string unsupported =
    "422 TAR_PATH_UNSUPPORTED This file path cannot be represented in ustar. Rename it to "
    "export the archive.";
// The tests look up the warning by this exact message text, under the brevant_vops::store target.
const std::string interrupted_message =
    "File export stream interrupted; no complete archive delivered";

std::string field(const std::string& header, std::size_t offset, std::size_t width) {
  // ustar fields are padded with NUL bytes, so the value is cut at the first NUL. A field with no
  // NUL is returned whole at its full width.
  std::string value = header.substr(offset, width);
  return value.substr(0, value.find('\0'));
}

// What a reader of the stream received: every byte, and whether it ended with an error.
struct Received {
  // bytes holds every piece in order. interrupted is true only when next() returned an error, and
  // pieces counts the non-empty pieces.
  std::string bytes;
  bool interrupted = false;
  int pieces = 0;
};

boost::asio::awaitable<Received> drain(std::shared_ptr<ArchiveStream> stream) {
  Received out;
  for (;;) {
    // The stream protocol has three outcomes: an error ends the stream as interrupted, an empty
    // piece is the clean end, and anything else is data. An interrupted stream therefore never
    // reaches the clean end here.
    auto piece = co_await stream->next();
    if (!piece) {
      EXPECT_EQ(piece.error(), "FILE_EXPORT_INTERRUPTED");
      out.interrupted = true;
      co_return out;
    }
    if (piece->empty()) co_return out;
    ++out.pieces;
    out.bytes += *piece;
  }
}

// Runs a command and returns what it printed.
std::string output_of(const std::string& command) {
  std::string out;
  // The pipe is read to EOF. If popen fails, the result is empty, which then fails the JSON parse
  // in read_with_tarfile.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string write_temp(const std::string& bytes) {
  char path[] = "/tmp/brevant-archive-XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file. The file is then rewritten through
  // a binary ofstream, so the bytes are not translated.
  const int fd = ::mkstemp(path);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Python's tarfile reads the archive strictly: each member's name, mode, size and contents.
json read_with_tarfile(const std::string& bytes) {
  const std::string path = write_temp(bytes);
  // With errorlevel=2, tarfile raises on format problems instead of skipping them. Each member's
  // data is emitted as hex so that binary contents fit in JSON.
  const std::string script =
      "import json,sys,tarfile\n"
      "out=[]\n"
      "with tarfile.open(sys.argv[1], 'r:', errorlevel=2) as t:\n"
      "  for m in t.getmembers():\n"
      "    data = t.extractfile(m).read()\n"
      "    out.append({'name': m.name, 'mode': m.mode, 'size': m.size, 'type': m.type.decode(),"
      " 'mtime': m.mtime, 'data': data.hex()})\n"
      "print(json.dumps(out))\n";
  const std::string script_path = write_temp(script);
  // stderr is merged into the output, so a Python traceback becomes unparsable output and is shown
  // in the failed EXPECT.
  const std::string printed = output_of("python3 " + script_path + " " + path + " 2>&1");
  std::remove(path.c_str());
  std::remove(script_path.c_str());
  // Parsing with exceptions off returns a discarded value on bad input instead of throwing.
  auto parsed = json::parse(printed, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << printed;
  return parsed;
}

std::string hex(const std::string& bytes) {
  // Each byte becomes two lowercase hex digits, high nibble first, to match Python's bytes.hex():
  // 0x7F becomes "7f".
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

class FileExportTest : public FileStoreTest {
 protected:
  void put(const std::string& key, std::string body) {
    auto stored = run(backend().put(org, vop, key, "application/octet-stream", std::move(body)));
    // A fatal assertion inside a void helper returns only from the helper, so the test goes on but
    // is marked failed.
    ASSERT_EQ(outcome(stored), "ok") << key;
  }
  Result<std::shared_ptr<ArchiveStream>> start() { return run(backend().export_archive(org, vop)); }
  Received export_all() {
    auto stream = start();
    EXPECT_EQ(outcome(stream), "ok");
    // On a refusal, export_all returns an empty Received with interrupted false.
    if (!stream) return {};
    return run(drain(std::move(*stream)));
  }
  std::string object_path(const std::string& key) const {
    return "/v1/objects/vops/" + org.str() + "/" + vop.str() + "/" + key;
  }
};

TEST(TarHeader, KeysArePlacedInNameAndPrefixOrRefused) {
  const std::string a100(100, 'a');
  struct Case {
    std::string label;
    std::string key;
    std::string name;  // empty: refused
    std::string prefix;
  };
  // A key of up to 100 bytes goes whole into the name. A longer key is split at a slash whose
  // prefix fits 155 bytes and whose name fits 100. For "200 bytes, slash at 40", the name would be
  // 159 bytes, so the key is refused; for "slash only after 155", the prefix would be 156 bytes.
  const std::vector<Case> cases = {
      {"short", "dir/file.txt", "dir/file.txt", ""},
      {"exactly 100 bytes", a100, a100, ""},
      {"101 bytes with a slash", "d/" + std::string(99, 'n'), std::string(99, 'n'), "d"},
      {"101 bytes without a slash", std::string(101, 'x'), "", ""},
      {"256 bytes, slash at 155", std::string(155, 'p') + "/" + a100, a100, std::string(155, 'p')},
      {"last slash at or before 155", "a/" + std::string(150, 'p') + "/" + std::string(50, 'n'),
       std::string(50, 'n'), "a/" + std::string(150, 'p')},
      {"257 bytes", std::string(155, 'p') + "/" + a100 + "n", "", ""},
      {"200 bytes, slash at 40", std::string(40, 'p') + "/" + std::string(159, 'n'), "", ""},
      {"slash only after 155", std::string(156, 'p') + "/" + "n", "", ""},
  };
  for (const auto& c : cases) {
    auto header = tar_header(c.key, 513);
    if (c.name.empty()) {
      EXPECT_EQ(outcome(header), unsupported) << c.label;
      continue;
    }
    ASSERT_EQ(outcome(header), "ok") << c.label;
    ASSERT_EQ(header->size(), 512u) << c.label;
    EXPECT_EQ(field(*header, 0, 100), c.name) << c.label;
    EXPECT_EQ(field(*header, 345, 155), c.prefix) << c.label;
  }

  // The fixed fields are: mode 0600, uid and gid 0, size 513 as octal 1001 in 11 digits plus a
  // NUL, mtime 0, typeflag '0', and magic "ustar\0" with version "00". The link name, owner names,
  // device numbers and trailing pad are all NUL.
  auto header = *tar_header("dir/file.txt", 513);
  EXPECT_EQ(header.substr(100, 8), std::string("0000600\0", 8));
  EXPECT_EQ(header.substr(108, 16), std::string("0000000\0" "0000000\0", 16));
  EXPECT_EQ(header.substr(124, 12), std::string("00000001001\0", 12));
  EXPECT_EQ(header.substr(136, 12), std::string("00000000000\0", 12));
  EXPECT_EQ(header[156], '0');
  EXPECT_EQ(header.substr(257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(header.substr(157, 100), std::string(100, '\0'));
  EXPECT_EQ(header.substr(265, 80), std::string(80, '\0'));
  EXPECT_EQ(header.substr(500, 12), std::string(12, '\0'));
  // The checksum is the sum of all 512 bytes with its own eight bytes counted as spaces, written
  // as seven octal digits followed by a NUL.
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  char expected[8];
  std::snprintf(expected, sizeof expected, "%07o", sum);
  EXPECT_EQ(header.substr(148, 8), std::string(expected, 7) + '\0');
}

TEST_F(FileExportTest, AnEmptyAreaIsTheClosingBlocksAlone) {
  auto received = export_all();
  EXPECT_FALSE(received.interrupted);
  // With no members, the archive is just the two closing zero blocks.
  EXPECT_EQ(received.bytes, std::string(1024, '\0'));
}

TEST_F(FileExportTest, OneEmptyFileIsAHeaderWithoutPadding) {
  put("empty", "");
  auto received = export_all();
  EXPECT_FALSE(received.interrupted);
  // 512 for the header, no data blocks for a size of 0, and 1024 for the closing blocks.
  ASSERT_EQ(received.bytes.size(), 1536u);
  EXPECT_EQ(received.bytes.substr(0, 512), *tar_header("empty", 0));
  EXPECT_EQ(received.bytes.substr(124, 12), std::string("00000000000\0", 12));
  auto members = read_with_tarfile(received.bytes);
  ASSERT_EQ(members.size(), 1u) << members.dump();
  EXPECT_EQ(members[0]["name"], "empty");
  EXPECT_EQ(members[0]["size"], 0);
}

TEST_F(FileExportTest, ArchivesReadBackWholeWithTarfileAndGnuTar) {
  // This key is 130 bytes, so it must be split. The prefix is the two 60-byte directories joined
  // by a slash, and the name is "file.bin".
  const std::string long_key = std::string(60, 'd') + "/" + std::string(60, 'e') + "/file.bin";
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a/exact.bin", std::string(512, 'x')},
      {"a/over.bin", std::string(513, 'y')},
      {"b é.txt", "hello"},
      {long_key, std::string(1000, '\x7f')},
  };
  for (const auto& [key, body] : objects) put(key, body);
  auto received = export_all();
  ASSERT_FALSE(received.interrupted);
  // 512 + 512, 512 + 1024, 512 + 512, 512 + 1024, and the closing 1024.
  EXPECT_EQ(received.bytes.size(), 1024u + 1536u + 1024u + 1536u + 1024u);
  EXPECT_EQ(received.bytes.substr(received.bytes.size() - 1024), std::string(1024, '\0'));

  auto members = read_with_tarfile(received.bytes);
  // The members come in listing order, which for these keys matches the order of objects.
  ASSERT_EQ(members.size(), objects.size()) << members.dump();
  for (std::size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(members[i]["name"], objects[i].first);
    EXPECT_EQ(members[i]["size"], objects[i].second.size());
    EXPECT_EQ(members[i]["data"], hex(objects[i].second)) << objects[i].first;
    EXPECT_EQ(members[i]["mode"], 0600);
    EXPECT_EQ(members[i]["type"], "0");
    EXPECT_EQ(members[i]["mtime"], 0);
  }

  const std::string path = write_temp(received.bytes);
  // tar prints one name per line, and the echo appends tar's exit status, so a read error shows up
  // as a non-zero status.
  const std::string listing = output_of("tar -tf " + path + " 2>&1; echo status=$?");
  std::remove(path.c_str());
  EXPECT_EQ(listing, "a/exact.bin\na/over.bin\nb é.txt\n" + long_key + "\nstatus=0\n");
}

TEST_F(FileExportTest, RefusalsComeBeforeTheFirstByte) {
  put("fine.txt", "x");
  // A 101-byte key with no slash can only be refused, and the whole export is refused before a
  // stream exists.
  put(std::string(101, 'x'), "x");
  store().clear_calls();
  EXPECT_EQ(outcome(start()), unsupported);
  const std::string objects = "/v1/objects/vops/";
  // No object was fetched: the refusal is decided from the listing alone.
  for (const auto& call : store().calls())
    EXPECT_FALSE(call["target"].get<std::string>().starts_with(objects)) << call["target"];

  store().script(json{{"method", "GET"}, {"path", "/v1/objects/vops"}, {"status", 500}});
  EXPECT_EQ(outcome(start()), file_failed);
}

// The listing and the first object succeed, and only the second object's GET is scripted to fail
// once. The reader therefore gets exactly the first entry, then an error, and no closing blocks.
TEST_F(FileExportTest, AFailureMidStreamCutsTheArchiveAndIsLoggedWithItsCode) {
  put("1-first.txt", "first");
  put("2-second.txt", "second");
  struct Case {
    std::string label;
    json reply;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"store error", json{{"status", 500}}, "FILE_STORE_FAILED"},
      {"deleted since the listing", json{{"status", 404}}, "NOT_FOUND"},
      {"grown past its bound", json{{"status", 200}, {"raw", std::string(2097153, 'g')}},
       "STORE_TRANSPORT_LIMIT"},
      {"cut by the store", json{{"status", 200}, {"raw", std::string(4000, 'c')}, {"cut_after", 10}},
       "FILE_STORE_FAILED"},
  };
  const std::string first_entry =
      *tar_header("1-first.txt", 5) + "first" + std::string(507, '\0');
  for (const auto& c : cases) {
    store().clear_scripts();
    json script = c.reply;
    script["method"] = "GET";
    script["path"] = object_path("2-second.txt");
    script["times"] = 1;
    store().script(script);
    // The capture is opened before each export, so each case must log exactly one warning of its
    // own.
    log::Capture capture;
    auto received = export_all();
    EXPECT_TRUE(received.interrupted) << c.label;
    EXPECT_EQ(received.bytes, first_entry) << c.label;
    auto warnings = capture.find("brevant_vops::store", interrupted_message);
    ASSERT_EQ(warnings.size(), 1u) << c.label;
    EXPECT_EQ(warnings[0].level, log::Level::warn);
    EXPECT_EQ(*warnings[0].field("code"), c.code) << c.label;
    EXPECT_EQ(*warnings[0].field("org"), org.str());
    EXPECT_EQ(*warnings[0].field("vop"), vop.str());
  }
}

TEST_F(FileExportTest, AReaderThatLeavesEndsTheTaskAtItsNextSend) {
  for (int i = 0; i < 4; ++i) put("f" + std::to_string(i), std::string(100, 'z'));
  log::Capture capture;
  auto stream = start();
  ASSERT_EQ(outcome(stream), "ok");
  auto first = run((*stream)->next());
  ASSERT_TRUE(first && !first->empty());
  // This releases the test's only handle to the stream. The export task finds out when it next
  // tries to send a piece.
  stream->reset();  // the client went away
  std::vector<log::Event> warnings;
  // The warning is logged by the export task, not by this thread, so the test polls for up to 100
  // × 50 ms, that is 5 s.
  for (int i = 0; i < 100 && warnings.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    warnings = capture.find("brevant_vops::store", interrupted_message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(*warnings[0].field("code"), "FILE_STORE_FAILED");
}

}  // namespace BV_FILE_SCOPE
}  // namespace
}  // namespace brevant_vops::store
