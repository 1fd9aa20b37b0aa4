#include "transport/DictationDiagnosticsDrain.h"

#include <exception>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "eventhistory/UnifiedEventHistory.h"
#include "platform/coro.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/native_error.h"
#include "platform/serial_queue.h"
#include "platform/transport_error.h"
#include "transport/DictationFrameQueue.h"

namespace rz {

namespace {

using Json = nlohmann::json;

// NSURLErrorUnsupportedURL: what an uploader says of a destination it cannot serve.
constexpr int64_t kUnsupportedURL = -1002;

platform::NativeErrorException urlError(int64_t code, std::string description) {
  return platform::NativeErrorException(
      platform::NativeError{platform::kURLErrorDomain, code, std::move(description), nullptr});
}

platform::Task<void> sendObject(const std::function<platform::Task<void>(std::string)>& send,
                                const Json& object) {
  co_await send(object.dump());
}

// Exactly one frame per expected reply: a service that answers out of turn
// fails the upload rather than being skipped over.
platform::Task<Json> expectReply(DictationFrameQueue& replies, const std::string& type) {
  const std::string frame = co_await replies.next();
  Json object = Json::parse(frame);
  if (!object.is_object()) throw urlError(platform::url_error::kBadServerResponse, "diagnostics reply is not an object");
  const auto found = object.find("type");
  if (found == object.end() || !found->is_string() || found->get<std::string>() != type)
    throw urlError(platform::url_error::kBadServerResponse,
                   "diagnostics reply is not " + type);
  co_return object;
}

// Fills `buffer` up to its size unless the file ends first; a short read
// from the kernel must not cut a chunk short.
std::size_t readChunk(platform::files::File& file, std::vector<char>& buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    std::size_t got = 0;
    if (auto error = file.read(buffer.data() + filled, buffer.size() - filled, got))
      throw std::system_error(error, "diagnostics file read");
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

// A process-lived lane for the guards: a timer's runner must outlive it,
// and a guard may fire after everything that started it is gone.
platform::SerialQueue& guardLane() {
  static auto* lane = new platform::SerialQueue("DictationDiagnosticsDrain.guard");
  return *lane;
}

class SocketDiagnosticTransport final : public HistoryUploadTransport {
 public:
  explicit SocketDiagnosticTransport(std::shared_ptr<DictationDiagnosticsSocket> connection)
      : connection_(std::move(connection)) {}

  platform::Task<HistoryUploadReply> send(std::string, std::string) override {
    // Only whole sealed files travel over the request's socket.
    throw urlError(kUnsupportedURL, "in-memory bodies cannot go over the dictation socket");
    co_return HistoryUploadReply{};
  }
  platform::Task<HistoryUploadReply> sendFile(std::filesystem::path file, std::string) override {
    co_return co_await connection_->sendDiagnosticFile(std::move(file));
  }
  void cancel() override { connection_->cancelImmediately(); }
  void setSuspended(bool suspended) override {
    // A new dictation wants the socket's service: give the upload up.
    if (suspended) connection_->cancelImmediately();
  }

 private:
  const std::shared_ptr<DictationDiagnosticsSocket> connection_;
};

}  // namespace

namespace DictationDiagnosticsDrain {

platform::Task<HistoryUploadReply> uploadFile(std::filesystem::path file,
                                              std::function<platform::Task<void>(std::string)> send,
                                              std::shared_ptr<DictationFrameQueue> replies) {
  // Every object and reply type is named before its co_await: GCC 12 fails
  // on string-literal arrays inside a co_await expression.
  static const std::string kReady = "diagnostics.ready";
  static const std::string kChunkAck = "diagnostics.chunk_ack";
  static const std::string kReceipt = "diagnostics.receipt";
  const Json begin = Json::object({{"type", "diagnostics.begin"}});
  const Json end = Json::object({{"type", "diagnostics.end"}});

  co_await sendObject(send, begin);
  co_await expectReply(*replies, kReady);

  std::error_code opened;
  platform::files::File reader(file, platform::files::File::Access::read, opened);
  if (opened) throw std::system_error(opened, "diagnostics file open");

  std::vector<char> buffer(kChunkBytes);
  int64_t index = 0;
  for (std::size_t length = readChunk(reader, buffer); length > 0; length = readChunk(reader, buffer)) {
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buffer.data()), length);
    Json chunk = Json::object();
    chunk["type"] = "diagnostics.chunk";
    chunk["index"] = index;
    chunk["data"] = platform::base64Encode(bytes);
    co_await sendObject(send, chunk);
    const Json ack = co_await expectReply(*replies, kChunkAck);
    const auto acked = ack.find("index");
    // 1.0 or true is not the index: only an integer of equal value counts.
    if (acked == ack.end() || !acked->is_number_integer() || acked->get<int64_t>() != index)
      throw urlError(platform::url_error::kBadServerResponse, "diagnostics chunk acknowledged out of order");
    ++index;
  }

  co_await sendObject(send, end);
  const Json receipt = co_await expectReply(*replies, kReceipt);
  reader.close();  // its failure changes nothing for a read-only file

  HistoryUploadReply reply;
  reply.data = receipt.dump();
  const auto status = receipt.find("status");
  reply.status = status != receipt.end() && status->is_number_integer() ? status->get<int64_t>()
                                                                        : kReceiptWithoutStatus;
  co_return reply;
}

void start(std::shared_ptr<DictationDiagnosticsSocket> connection,
           std::shared_ptr<UnifiedEventHistory> history, std::function<void()> yieldDiagnosticChannel,
           platform::Scheduler& scheduler) {
  if (!connection) return;
  if (!history) {
    connection->cancelImmediately();
    return;
  }
  if (yieldDiagnosticChannel) yieldDiagnosticChannel();
  history->checkpoint(socketTransport(connection), [connection] { connection->cancelImmediately(); });
  // The guard on the continuous clock: a machine asleep mid-drain still
  // finds the request gone when it wakes. Whichever of the history's
  // completion and the guard comes second only repeats a harmless teardown.
  scheduler.schedule(
      kGuard, guardLane(), [connection] { connection->cancelImmediately(); },
      platform::TimerClock::continuous);
}

std::shared_ptr<HistoryUploadTransport> socketTransport(std::shared_ptr<DictationDiagnosticsSocket> connection) {
  return std::make_shared<SocketDiagnosticTransport>(std::move(connection));
}

}  // namespace DictationDiagnosticsDrain

}  // namespace rz
