#include "store/file_export.h"

#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.h"
#include "log/targets.h"

namespace brevant_vops::store {

namespace asio = boost::asio;

// Two pieces at most wait between the task and the response: a slow client holds the task,
// so an export holds one object plus two pieces, never the archive.
struct ArchiveStream::Channel {
  explicit Channel(asio::any_io_executor executor) : channel(std::move(executor), 2) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, ArchivePiece)> channel;
};

namespace {

constexpr std::size_t block = 512;
constexpr std::string_view interrupted_text = "FILE_EXPORT_INTERRUPTED";

ApiError path_unsupported() {
  return ApiError(422, "TAR_PATH_UNSUPPORTED",
                  "This file path cannot be represented in ustar. Rename it to export the archive.");
}

void put_octal(std::string& header, std::size_t offset, std::size_t digits, std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(digits),
                static_cast<unsigned long long>(value));
  header.replace(offset, digits, text, digits);  // the NUL after the digits is already there
}

boost::asio::awaitable<Result<void>> send(ArchiveStream::Channel& channel, ArchivePiece piece) {
  const boost::system::error_code none;
  auto [ec] = co_await channel.channel.async_send(none, std::move(piece),
                                                  asio::as_tuple(asio::use_awaitable));
  // The only way a send fails is the receiving end gone: the client left.
  if (ec) co_return std::unexpected(file_error());
  co_return ok();
}

boost::asio::awaitable<Result<void>> send_bytes(ArchiveStream::Channel& channel, std::string bytes) {
  ArchivePiece piece{std::move(bytes), false};
  co_return co_await send(channel, std::move(piece));
}

boost::asio::awaitable<Result<void>> send_archive(const FileBackend& files, model::Uuid org_id,
                                                  model::Uuid vop_id,
                                                  const std::vector<FileInfo>& listed,
                                                  ArchiveStream::Channel& channel) {
  for (const FileInfo& info : listed) {
    BV_CO_TRY(StoredObject object, co_await files.get(org_id, vop_id, info.key));
    // The length read, not the one listed: the object may have changed since.
    const std::uint64_t length = object.bytes.size();
    BV_CO_TRY(std::string header, tar_header(info.key, length));
    BV_CO_TRY_VOID(co_await send_bytes(channel, std::move(header)));
    // An empty piece would end the body: an empty object sends no bytes at all.
    if (length > 0) BV_CO_TRY_VOID(co_await send_bytes(channel, std::move(object.bytes)));
    if (length % block != 0)
      BV_CO_TRY_VOID(co_await send_bytes(channel, std::string(block - length % block, '\0')));
  }
  BV_CO_TRY_VOID(co_await send_bytes(channel, std::string(2 * block, '\0')));
  co_return co_await send_bytes(channel, std::string());
}

boost::asio::awaitable<void> export_task(FileBackend files, model::Uuid org_id, model::Uuid vop_id,
                                         std::vector<FileInfo> listed,
                                         std::shared_ptr<ArchiveStream::Channel> channel) {
  auto outcome = co_await send_archive(files, org_id, vop_id, listed, *channel);
  if (outcome) co_return;
  log::warn(log::target::store, "File export stream interrupted; no complete archive delivered",
            {{"org", org_id.str()}, {"vop", vop_id.str()}, {"code", outcome.error().body.code}});
  ArchivePiece failure{std::string(), true};
  co_await send(*channel, std::move(failure));  // the reader may be gone too
}

}  // namespace

Result<std::string> tar_header(std::string_view key, std::uint64_t size) {
  std::string_view name = key;
  std::string_view prefix;
  if (key.size() > 100) {
    const std::size_t slash = key.rfind('/', 155);
    if (slash == std::string_view::npos || key.size() - slash - 1 > 100)
      return std::unexpected(path_unsupported());
    prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
  }
  std::string header(block, '\0');
  header.replace(0, name.size(), name);
  header.replace(100, 7, "0000600");
  header.replace(108, 7, "0000000");
  header.replace(116, 7, "0000000");
  put_octal(header, 124, 11, size);
  header.replace(136, 11, "00000000000");
  header[156] = '0';
  header.replace(257, 6, std::string_view("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(345, prefix.size(), prefix);
  // The checksum counts its own eight bytes as spaces.
  std::uint64_t sum = 8 * ' ';
  for (std::size_t i = 0; i < block; ++i)
    if (i < 148 || i >= 156) sum += static_cast<unsigned char>(header[i]);
  put_octal(header, 148, 7, sum);
  return header;
}

Result<void> check_archive(const std::vector<FileInfo>& files) {
  for (const FileInfo& info : files) BV_TRY_VOID(tar_header(info.key, info.size));
  return ok();
}

ArchiveStream::~ArchiveStream() {
  // A task waiting to send is woken with an error, and every later send fails at once.
  channel_->channel.cancel();
  channel_->channel.close();
}

boost::asio::awaitable<std::expected<std::string, std::string>> ArchiveStream::next() {
  auto [ec, piece] = co_await channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || piece.interrupted) co_return std::unexpected(std::string(interrupted_text));
  co_return std::move(piece.bytes);
}

boost::asio::awaitable<Result<std::shared_ptr<ArchiveStream>>> FileBackend::export_archive(
    model::Uuid org_id, model::Uuid vop_id) const {
  BV_CO_TRY(std::vector<FileInfo> listed, co_await list(org_id, vop_id));
  BV_CO_TRY_VOID(check_archive(listed));
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<ArchiveStream::Channel>(executor);
  // Detached: the request does not wait for it, and only a failed send stops it.
  asio::co_spawn(executor, export_task(*this, org_id, vop_id, std::move(listed), channel),
                 asio::detached);
  co_return std::make_shared<ArchiveStream>(std::move(channel));
}

}  // namespace brevant_vops::store
