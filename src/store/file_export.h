#pragma once
// The archive of a vop's file area: an uncompressed POSIX ustar archive, streamed while the
// objects are still being fetched. For each object in key order a 512-byte header, its bytes
// and zero padding to a multiple of 512; then 1024 zero bytes. No directory entries, no pax or
// long-name headers, no record padding.
//
// A failure after the first byte cannot become an error reply any more, so it interrupts the
// stream instead: the reader's `next` answers an error and the server cuts the connection
// before the body's proper end, and a client never takes a cut archive for a whole one.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/result.h"
#include "store/file_backend.h"

namespace brevant_vops::store {

// The 512-byte ustar header of one regular file (mode 0600, uid, gid and mtime 0). A key of
// at most 100 bytes goes whole into `name`; a longer one is split at the last "/" at byte
// position 155 or before into `prefix` and `name`; 422 TAR_PATH_UNSUPPORTED when no split
// fits (so no key over 256 bytes).
Result<std::string> tar_header(std::string_view key, std::uint64_t size);

// Every header of a listing, built and thrown away: the first key that ustar cannot hold
// refuses the whole export before anything is sent.
Result<void> check_archive(const std::vector<FileInfo>& files);

// What the export task hands over: a piece of the archive, the end (empty bytes), or the
// interruption.
struct ArchivePiece {
  std::string bytes;
  bool interrupted = false;
};

// The receiving end of an export. Dropping it (the client went away) makes the task's next
// send fail, which ends the task.
class ArchiveStream {
 public:
  struct Channel;
  explicit ArchiveStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  ~ArchiveStream();
  ArchiveStream(const ArchiveStream&) = delete;
  ArchiveStream& operator=(const ArchiveStream&) = delete;

  // The next piece, in order; an empty piece ends the archive. An error ("FILE_EXPORT_INTERRUPTED")
  // means the archive was cut and must not end cleanly.
  boost::asio::awaitable<std::expected<std::string, std::string>> next();

 private:
  std::shared_ptr<Channel> channel_;
};

}  // namespace brevant_vops::store
