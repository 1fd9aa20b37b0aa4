// The loopback dictation service program, started as a process of its own
// and reached the way the helper reaches a dictation service: the
// persistent transport over TLS, trusting the authority the program made;
// and its evidence archive routes, reached by the evidence uploader.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "platform/wav_file.h"
#include "recordinglog/evidence_test_support.h"
#include "speechstream/connection_test_support.h"
#include "speechstream/session_test_support.h"
#include "support/child_process.h"
#include "support/test_tls.h"
#include "transport/DictationConnectionIdentity.h"
#include "transport/DictationRelay.h"
#include "transport/PersistentDictationChannel.h"
#include "transport/PersistentDictationTransport.h"
#include "transport/ServerDictationConnection.h"
// After the gtest-based support: its namespace rz::testing would shadow ::testing there.
#include "support/audio_signal.h"
#include "support/wav_writer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The relay and the evidence environment both present this one token.
const std::string kToken = "kv_session_" + std::string(32, 'a');
constexpr const char* kStart = R"({"type":"session.start","capture":"continuous"})";

// Makes the missing parent folders first, and replaces an existing file.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A sample of `frames` frames of a tone at 48 kHz, 16-bit stereo, saying
// `transcript`.
void writeSample(const fs::path& folder, const std::string& name, uint32_t frames, const std::string& transcript) {
  // The frame count sets the length: 57 600 frames at 48 kHz are 1.2 s, 4 800 are 0.1 s. The
  // recording and its transcript share a base name, which is how the program finds the text that
  // belongs to a sample.
  fs::create_directories(folder);
  testing::writeWAV(folder / (name + ".wav"),
                    testing::toneBuffer(platform::AudioFormat::int16Interleaved(48000, 2), frames, 440, 0.5, 0));
  writeText(folder / (name + ".txt"), transcript);
}

// The service program, with its port read from its first line.
struct Service {
  // Port 0 lets the system pick a free port, which the program prints. The last argument is the
  // folder for its certificate authority, so tests find the CA certificate under `ca` in their
  // temporary folder.
  explicit Service(const fs::path& samples)
      : process(RZ_LOOPBACK_SERVICE, {"0", samples.string(), (test::currentTmp() / "ca").string()}) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (process.standardOutput().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
      process.collect(200ms);
    const std::string& out = process.standardOutput();
    // With no line before the deadline, `port` is whatever was printed, normally nothing. Tests
    // therefore assert that it is not empty and show the program's error output.
    port = out.substr(0, out.find('\n'));
  }
  ~Service() {
    // Ends the program's command input before waiting, so that it is not left waiting for another
    // command.
    process.closeStdin();
    process.wait(10s);
  }
  // The address is used as a literal, which the server certificate lists as an IP name.
  std::string origin() const { return "https://127.0.0.1:" + port; }
  // The program's audio reports once there are `count` of them.
  std::vector<std::string> audioReports(std::size_t count) {
    // Scans the whole output afresh on each pass, hence the `clear`. A last line without its
    // newline is left for a later pass. At the deadline it returns what there is, possibly fewer
    // than `count`, so callers check the size.
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      lines.clear();
      const std::string& out = process.standardOutput();
      for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        if (out.compare(at, 6, "audio ") == 0) lines.push_back(out.substr(at, end - at));
      if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
      process.collect(200ms);
    }
  }
  // Whether a TCP connection to the program's port is taken.
  bool listening() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // `stoi` throws on an empty port, so the start of the service must have been checked before.
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }
  // Waits until the program wrote `text`.
  bool saw(const std::string& text) {
    // Searches everything printed since the start, so text from an earlier request also satisfies
    // it. Callers need a text that only the awaited event prints.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (process.standardOutput().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline)
      process.collect(200ms);
    // Looks once more after the loop, so output collected in the last pass before the deadline
    // still counts.
    return process.standardOutput().find(text) != std::string::npos;
  }

  test::ChildProcess process;
  std::string port;
};

// Gives each test a client that goes through the real transport and session code to reach the
// program over TLS. `connect` builds the connection for one request and `dictate` runs a whole
// recording through it.
class LoopbackDictationServiceTest : public test::LoopbackTest {
 protected:
  // One recording of `file` against the service at `origin`: the partials the
  // session reported and its final text.
  struct Heard {
    std::vector<std::string> partials;
    // Stays empty when the session fails to start or to finish.
    std::string final;
  };
  // A request of the signed persistent connection to the service at
  // `origin`, as the helper's relay makes one.
  std::shared_ptr<ServerDictationConnection> connect(const std::string& origin) {
    // The relay asks for the token through a callback rather than holding it. The layers are then
    // stacked in order: relay into transport, transport into channel, channel into connection,
    // with a fresh stack for each call.
    DictationRelay relay(
        origin, [] { return std::optional<std::string>(kToken); }, [] {}, "v3/dictation", "kv_stream_",
        "DictationRelay", std::string("123"));
    auto transport = PersistentDictationTransport::make(std::move(relay), identity, nullptr, 3s,
                                                        platform::Runtime::clock(),
                                                        PersistentDictationTransport::defaultFactory(platform::Runtime::clock()),
                                                        platform::executorOf(loop()));
    auto channel = PersistentDictationChannel::make(transport);
    auto connection =
        ServerDictationConnection::make(channel, SpeechStreamMode::endpointing, true, nullptr, std::nullopt,
                                        platform::Runtime::scheduler(), platform::MainLoop::shared());
    // The connection takes the channel's id as its evidence request id, so the two can be matched.
    connection->setEvidenceRequestID(channel->id());
    return connection;
  }

  // Runs one recording to its end and returns what was heard. A failure is reported as a test
  // failure unless `mayFail` is set; either way the caller gets a result with an empty final text.
  Heard dictate(const std::string& origin, const fs::path& file, bool mayFail = false) {
    auto connection = connect(origin);

    const platform::PCMBuffer recording = platform::readWAVFile(file);
    auto input = std::make_shared<SpeechStreamAudioInput>(recording.format, [](const SpeechStreamSessionError&) {});
    // The whole recording is queued before the session starts; `input->finish()` later marks its
    // end.
    input->append(recording);
    test::SessionHarness harness;
    auto started = harness.startOutcome(connection, SpeechStreamMode::endpointing, 0, input, kStart);
    Heard heard;
    // `value` may be read only when there is no error, so this check comes before the session is
    // taken out.
    if (started->error) {
      if (!mayFail) ADD_FAILURE() << started->sessionError().what();
      return heard;
    }
    auto session = *started->value;
    input->finish();
    auto finished = test::startOnMain(session->finish());
    EXPECT_TRUE(finish(finished, 20s));
    // A time-out leaves the task not done and without an error, so both have to be looked at
    // before the value is read.
    if (finished->done && !finished->error) heard.final = *finished->value;
    else if (!mayFail) ADD_FAILURE() << "the session did not finish with a text";
    heard.partials = harness.reports->partials;
    session->cancel();
    return heard;
  }

  std::shared_ptr<DictationConnectionIdentity> identity =
      std::make_shared<DictationConnectionIdentity>(test::currentTmp() / "account" / "connection-identity");
};

// Checks the session's result and also the order in which the program says it released the words.
// The second case has two transcript lines: they are joined by a space in the final text, while
// the program completes them as segments 1 and 2.
TEST_F(LoopbackDictationServiceTest, ASampleStreamedToTheProgramComesBackAsPartialsAndItsTranscript) {
  // Each transcript line is a segment of its own; 1.2 s at 48 kHz is 28 800
  // frames at 24 kHz.
  struct Case {
    std::string transcript;
    std::string firstPartial;
    std::string final;
    std::string lastCompleted;  // as the program prints it
  };
  const std::vector<Case> cases = {
      {"hello there dear team\n", "hello", "hello there dear team", "segment 1: hello there dear team"},
      {"first line here\nand the second\n", "first", "first line here and the second", "segment 2: and the second"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].transcript);
    // Each case has its own sample folder, since the temporary folder is shared within the test.
    // The `ca` folder is the same for both, so the second service finds the first one's authority.
    const fs::path samples = test::currentTmp() / ("samples" + std::to_string(i));
    writeSample(samples, "greeting", 57600, cases[i].transcript);
    Service service(samples);
    ASSERT_FALSE(service.port.empty()) << service.process.standardError();
    // Installed only once the port is known, when the program has its certificate files in place.
    // Being declared after the service, it is undone before the program is ended.
    test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");

    const Heard heard = dictate(service.origin(), samples / "greeting.wav");
    EXPECT_EQ(heard.final, cases[i].final);
    // Words arrive as the audio does: the partials grow word by word.
    ASSERT_GE(heard.partials.size(), 2u);
    EXPECT_EQ(heard.partials.front(), cases[i].firstPartial);
    // This wait also makes sure that the lines read below have been collected.
    EXPECT_TRUE(service.saw("frames at 24 kHz of 28800 expected, complete, same audio"))
        << service.process.standardOutput();
    // The program tells each release of words as it makes it: the first
    // word, later the last segment completed.
    const std::string& out = service.process.standardOutput();
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(out.substr(at, end - at));
    // Gives the index of the first line with both the start and the end, or `lines.size()` when
    // there is none.
    const auto line = [&lines](const std::string& start, const std::string& end) {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].starts_with(start) && lines[i].ends_with(end)) return i;
      return lines.size();
    };
    const std::size_t firstWords = line("words ", " segment 1: " + cases[i].firstPartial);
    const std::size_t completed = line("completed ", " " + cases[i].lastCompleted);
    // If the completion line were missing, `completed` would equal `lines.size()` and this
    // comparison could still pass; the next check rules that out.
    EXPECT_LT(firstWords, completed) << out;
    EXPECT_LT(completed, lines.size()) << out;
  }
}

TEST_F(LoopbackDictationServiceTest, TheAudioIsComparedByteForByteWithWhatTheMicrophoneGave) {
  // The service's sample: 1.2 s of a 440 Hz tone at 48 kHz. The microphone
  // plays it, then silence.
  const fs::path samples = test::currentTmp() / "samples";
  writeSample(samples, "greeting", 57600, "hello there\n");
  // Kept out of the samples folder, so the program compares these recordings with its own sample
  // and does not load them as samples.
  const fs::path sent = test::currentTmp() / "sent";
  fs::create_directories(sent);
  const auto format = platform::AudioFormat::int16Interleaved(48000, 2);
  testing::writeWAV(sent / "same.wav", testing::toneBuffer(format, 57600, 440, 0.5, 0));
  testing::writeWAV(sent / "other-pitch.wav", testing::toneBuffer(format, 57600, 660, 0.5, 0));
  // The tone goes on where the microphone fell silent: audio it never gave,
  // as a replay sending a stretch twice would.
  testing::writeWAV(sent / "longer.wav", testing::toneBuffer(format, 96000, 440, 0.5, 0));
  struct Case {
    const char* file;
    // A half-open range of where the first difference may fall. At 2 bytes a frame and 24 kHz, 2
    // 000 bytes are about 42 ms, so another pitch has to be noticed almost at once.
    std::optional<std::pair<uint64_t, uint64_t>> differsWithin;  // bytes; none: the same audio
  };
  const std::vector<Case> cases = {
      {"same.wav", std::nullopt},
      {"other-pitch.wav", std::pair<uint64_t, uint64_t>{0, 2000}},
      // 57 600 frames at 48 kHz are 28 800 at 24 kHz, 57 600 bytes; the
      // resampler's filter reaches a little ahead.
      {"longer.wav", std::pair<uint64_t, uint64_t>{56000, 57600}},
  };
  Service service(samples);
  ASSERT_FALSE(service.port.empty()) << service.process.standardError();
  test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");
  // One service handles all the cases and adds one audio line for each request, so after the n-th
  // dictation exactly n lines are expected and the last one belongs to this case.
  std::size_t reported = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    dictate(service.origin(), sent / c.file);
    const auto lines = service.audioReports(++reported);
    ASSERT_EQ(lines.size(), reported) << service.process.standardOutput();
    const std::string& line = lines.back();
    if (!c.differsWithin) {
      EXPECT_TRUE(line.ends_with(", same audio")) << line;
      continue;
    }
    const auto at = line.find("differs from byte ");
    ASSERT_NE(at, std::string::npos) << line;
    // The searched phrase is 18 characters long, so the number starts right after it; `stoull`
    // stops at the first character that is not a digit.
    const uint64_t byte = std::stoull(line.substr(at + 18));
    EXPECT_GE(byte, c.differsWithin->first) << line;
    EXPECT_LT(byte, c.differsWithin->second) << line;
  }
}

// The drop comes at a chunk's end, not at the exact count. 80 ms at 24 kHz are 1 920 frames of 2
// bytes, or 3 840 bytes: two chunks make 7 680, still below 9 600, and the third makes 11 520.
TEST_F(LoopbackDictationServiceTest, TheServiceDropsAConnectionMidRequestOnceAndStopsListeningWhenTold) {
  const fs::path samples = test::currentTmp() / "samples";
  writeSample(samples, "greeting", 57600, "hello there\n");
  Service service(samples);
  ASSERT_FALSE(service.port.empty()) << service.process.standardError();
  test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");

  service.process.writeStdin("drop-after 9600\n");
  // The program echoes a command it has taken. Waiting for the echo keeps the dictation from
  // starting before the drop is armed.
  ASSERT_TRUE(service.saw("drop-after 9600\n"));
  EXPECT_EQ(dictate(service.origin(), samples / "greeting.wav", /*mayFail=*/true).final, "");
  // Whole chunks of 80 ms (3 840 bytes): the one that reached 9 600 bytes.
  EXPECT_TRUE(service.saw(": dropped after 11520 bytes, same audio")) << service.process.standardOutput();
  // Once: the next request is served whole.
  EXPECT_EQ(dictate(service.origin(), samples / "greeting.wav").final, "hello there");

  // Shows that the port does answer before the stop, so the refusal at the end can be put down to
  // the command.
  EXPECT_TRUE(service.listening());
  // Two commands in one write: the bad count is named, and the program must go on to read the stop
  // after it.
  service.process.writeStdin("drop-after none\nstop\n");
  EXPECT_TRUE(service.saw("not a byte count: none\n"));
  ASSERT_TRUE(service.saw("stopped\n"));
  EXPECT_FALSE(service.listening());
}

TEST_F(LoopbackDictationServiceTest, ASlowGreetingIsLateOnceAndABadDurationIsNamed) {
  const fs::path samples = test::currentTmp() / "samples";
  writeSample(samples, "greeting", 57600, "hello there\n");
  Service service(samples);
  ASSERT_FALSE(service.port.empty()) << service.process.standardError();
  test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");

  // Zero is refused just like a word, and neither keeps the valid third command from being taken.
  service.process.writeStdin("slow-ready soon\nslow-ready 0\nslow-ready 800\n");
  EXPECT_TRUE(service.saw("not a duration: soon\n"));
  EXPECT_TRUE(service.saw("not a duration: 0\n"));
  ASSERT_TRUE(service.saw("slow-ready 800\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(dictate(service.origin(), samples / "greeting.wav").final, "hello there") << "late, not refused";
  // Only a lower bound is checked: the greeting is held back for 800 ms, and the dictation's own
  // time comes on top.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
}

TEST_F(LoopbackDictationServiceTest, TheGeneratedSpeechSamplesAreRecognisedWhenPresent) {
  const fs::path samples = RZ_SPEECH_SAMPLES;
  // The samples are generated outside this test, so their absence skips it instead of failing it.
  if (!fs::exists(samples / "hello.wav")) GTEST_SKIP() << "espeak-ng made no samples";
  Service service(samples);
  ASSERT_FALSE(service.port.empty()) << service.process.standardError();
  test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");

  std::ifstream transcript(samples / "hello.txt");
  std::string said;
  // Compares with the first transcript line only, so this sample's text has to be a single line.
  std::getline(transcript, said);
  EXPECT_EQ(dictate(service.origin(), samples / "hello.wav").final, said);
  EXPECT_TRUE(service.saw("complete")) << service.process.standardOutput();
}

TEST_F(LoopbackDictationServiceTest, AChosenSampleIsRecognisedFromTheNextRequestOn) {
  const fs::path samples = test::currentTmp() / "samples";
  writeSample(samples, "alpha", 57600, "first sample\n");
  writeSample(samples, "beta", 57600, "second sample\n");
  Service service(samples);
  ASSERT_FALSE(service.port.empty()) << service.process.standardError();
  test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");

  // Before any choice the program recognises `alpha`, the first of the two names in alphabetical
  // order.
  EXPECT_EQ(dictate(service.origin(), samples / "alpha.wav").final, "first sample") << service.process.standardOutput();
  // The unknown name is reported and the next command still works. The echo of `sample beta` is
  // awaited, so the following request meets the new choice.
  service.process.writeStdin("sample gamma\nsample beta\n");
  EXPECT_TRUE(service.saw("no sample gamma\n"));
  ASSERT_TRUE(service.saw("sample beta\n"));
  EXPECT_EQ(dictate(service.origin(), samples / "beta.wav").final, "second sample");
}

TEST_F(LoopbackDictationServiceTest, AClientThatTrustsAnotherAuthorityIsRefused) {
  // Verification stays on: the program's certificate is taken only through
  // the authority it made, never by a client that trusts some other one.
  const fs::path samples = test::currentTmp() / "samples";
  writeSample(samples, "greeting", 57600, "hello there\n");
  Service service(samples);
  ASSERT_FALSE(service.port.empty()) << service.process.standardError();
  // A complete second authority in its own folder. Its certificates are made the same way, so only
  // the signing key sets the program's certificate apart from one this client would accept.
  const test::TestCertificateAuthority other(test::currentTmp() / "other-ca");
  test::ScopedCertificateFile trust(other.caCertificateFile());

  // Prepares the connection directly instead of calling `dictate`, so that the error itself can be
  // checked.
  auto prepared = test::startOnMain(SpeechStreamConnectionPreparation::prepareConnected(
      1, SpeechStreamMode::endpointing, "", std::string(kStart), connect(service.origin()), 5s,
      platform::Runtime::clock()));
  ASSERT_TRUE(finish(prepared, 20s));
  EXPECT_TRUE(prepared->error);
  // Gives a late report time to arrive before the check that no audio line was printed.
  service.process.collect(200ms);
  EXPECT_EQ(service.process.standardOutput().find("audio "), std::string::npos) << service.process.standardOutput();
}

// Starts the program twice on one `ca` folder and compares the CA certificate byte for byte.
// Between the runs the key files are made readable to others, so the second start also has to
// narrow them.
TEST_F(LoopbackDictationServiceTest, TheCertificateAuthorityIsMadeOnceAndKept) {
  const fs::path samples = test::currentTmp() / "samples";
  writeSample(samples, "short", 4800, "one\n");
  std::string first;
  {
    // The inner scope ends the first program before the second one starts.
    Service service(samples);
    ASSERT_FALSE(service.port.empty()) << service.process.standardError();
    std::ifstream in(test::currentTmp() / "ca" / "test-ca.pem");
    first.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The private keys are the owner's alone; keys an older run left
  // readable to others are narrowed when they are kept.
  const auto keys = {test::currentTmp() / "ca" / "test-ca-key.pem", test::currentTmp() / "ca" / "server-key.pem"};
  for (const auto& key : keys) {
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
        << key;
    // Mode 0644, the state in which the second run has to find the keys.
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  }
  Service again(samples);
  ASSERT_FALSE(again.port.empty()) << again.process.standardError();
  std::ifstream in(test::currentTmp() / "ca" / "test-ca.pem");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), first);
  // Two failed reads would also compare equal; this rules that out.
  EXPECT_FALSE(first.empty());
  for (const auto& key : keys) {
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write)
        << key;
  }
}

// Three events are logged, uploaded and acknowledged. Both sides are checked: the program's line
// gives the batch it received, and the uploader's entry shows how far the receipt reached.
TEST_F(LoopbackDictationServiceTest, TheArchiveRoutesStoreARecordingsEvidenceAndSayWhatCame) {
  const auto samples = test::currentTmp() / "samples";
  writeSample(samples, "hello", 4800, "Hello.");
  Service service(samples);
  test::ScopedCertificateFile trust(test::currentTmp() / "ca" / "test-ca.pem");
  const std::string recording = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e09";
  test::LogWorld world;
  world.log->append(test::event(recording, 1, "start"));
  world.log->append(test::event(recording, 2));
  world.log->append(test::event(recording, 3, "completion"));
  world.log->flush();
  // The program runs on real time, so the virtual wall clock is set to match it.
  vt.scheduler().setWallTime(std::chrono::system_clock::now());
  auto environment = std::make_shared<test::LoopbackEvidenceEnvironment>(service.origin());
  environment->setToken(kToken);
  CentralEvidenceUploader::Settings settings;
  settings.directory = test::currentTmp() / "pending";
  // A raw pointer into `world`, which is declared before the uploader and so outlives it.
  settings.store = world.log.get();
  settings.environment = environment;
  auto uploader = CentralEvidenceUploader::make(std::move(settings), vt.scheduler());
  uploader->changed(recording, std::nullopt, true);
  ASSERT_TRUE(uploader->waitUntilIdle());
  // Moves virtual time over the uploader's delayed work, letting it settle at each timer that
  // falls due.
  vt.scheduler().advance(200ms, [&] { ASSERT_TRUE(uploader->waitUntilIdle()); });
  ASSERT_TRUE(uploader->waitUntilIdle());

  EXPECT_TRUE(service.saw("archive checkpoint dictation=" + recording +
                          " after=0 events=3 first=start last=completion status=200\n"))
      << service.process.standardOutput();
  // 3 is the number of the last event appended above.
  EXPECT_EQ(uploader->entries().at(recording).through, 3) << "the receipt proved the batch stored";
}

// Needs no client, so it does without the fixture. Exit code 2 stands for bad arguments and 1 for
// a samples folder that cannot be used.
TEST(LoopbackDictationServiceArguments, BadInputEndsTheProgramWithAMessageNamingWhatFailed) {
  const fs::path root = test::currentTmp();
  writeSample(root / "good", "ok", 4800, "fine\n");
  fs::create_directories(root / "empty");
  writeSample(root / "untranscribed", "lonely", 4800, "x\n");
  // The sample is written whole and then loses its transcript, so the missing text is its only
  // defect.
  fs::remove(root / "untranscribed" / "lonely.txt");
  writeSample(root / "silent", "blank", 4800, "\n");
  writeText(root / "broken" / "noise.wav", "not a wav");
  writeText(root / "broken" / "noise.txt", "words\n");

  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
    std::string message;
  };
  const std::string ca = (root / "ca").string();
  const std::vector<Case> cases = {
      {{"0", (root / "good").string()}, 2, "expected three arguments"},
      {{"port", (root / "good").string(), ca}, 2, "\"port\" is not a number"},
      {{"70000", (root / "good").string(), ca}, 2, "\"70000\" is not a number from 0 to 65535"},
      {{"0", (root / "missing").string(), ca}, 1, "missing does not exist"},
      {{"0", (root / "empty").string(), ca}, 1, "holds no .wav sample"},
      {{"0", (root / "untranscribed").string(), ca}, 1, "cannot read the transcript"},
      {{"0", (root / "silent").string(), ca}, 1, "blank.txt holds no words"},
      {{"0", (root / "broken").string(), ca}, 1, "cannot read the sample"},
  };
  for (const auto& c : cases) {
    test::ChildProcess process(RZ_LOOPBACK_SERVICE, c.arguments);
    EXPECT_EQ(process.wait(10s), c.exitCode) << c.message;
    EXPECT_NE(process.standardError().find(c.message), std::string::npos) << process.standardError();
    // Nothing on standard output means no port line either, so a failed start cannot be taken for
    // a running service.
    EXPECT_TRUE(process.standardOutput().empty()) << c.message;
  }
}

}  // namespace
}  // namespace rz
