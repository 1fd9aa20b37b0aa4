/*
 * Exercises a signing identity kept as a key and a counter in one folder, checking the headers it
 * puts on a request, the files it leaves and the lines it logs. Most tests run one path: signOnce
 * signs a fresh request, signedFrom reads the headers back, and verifies rebuilds the signed text
 * and checks the proof against it. State passes from one identity instance to the next only
 * through the folder, so a new instance on the same folder stands in for a later launch. The
 * cross-process tests run this binary again with a worker filter and read the signatures from its
 * printed lines, so the worker must print what finishWorker parses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/captured_diagnostics.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "services/OwnerOnlyFileCredentialStorage.h"
#include "support/child_process.h"
#include "support/temp_home.h"
#include "transport/DictationConnectionIdentity.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

const std::string kToken = "kv_session_" + std::string(40, 't');
// signOnce signs for this URL and verifies expects kOrigin by default, so the two change together.
// The origin is the URL with wss turned into https and the path dropped; port 8443 stays because
// it is not the https default.
const std::string kURL = "wss://127.0.0.1:8443/v4/dictation/connection";
const std::string kOrigin = "https://127.0.0.1:8443";
// This is 2^53 - 1, the last number an identity may issue.
constexpr uint64_t kLargestIssued = 9'007'199'254'740'991ull;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The parent folder is forced to 0700 whatever the umask, because an identity folder open to
// others is refused and would hide the condition a test means to set up.
void writeBytes(const fs::path& path, const std::string& bytes, unsigned mode = 0600) {
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0700);
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // mode changes or anyone reads them.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// lstat reports on a symbolic link itself, not its target. The mask keeps the setuid, setgid and
// sticky bits, so a result equal to 0600 also shows that none of them is set.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Takes two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. A last odd digit is
// ignored, and a pair that does not start with a hex digit makes stoul throw.
std::vector<uint8_t> fromHex(const std::string& text) {
  std::vector<uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The 32 key bytes become 44 characters, 43 and one "=", which is the shape the identity file
// holds.
std::string validKeyText() {
  return platform::base64Encode(platform::ed25519GeneratePrivateKey());
}

// What the service checks: the proof verifies with the public key the
// request names, over the canonical text rebuilt from what was sent.
struct Signed {
  uint64_t sequence = 0;
  // The Ed25519 public key as 64 hex digits, so it also tells whether two signatures came from the
  // same key.
  std::string installation;
  std::string id;
  // The 64-byte signature as 128 hex digits.
  std::string proof;
};

// The text is six lines with no newline after the last. It holds the token's digest and not the
// token itself, and the defaults match what signOnce signs.
bool verifies(const Signed& s, const std::string& token = kToken, const std::string& origin = kOrigin) {
  const std::string text = "rirerezudu-connection-v5\n" + origin + "\n" +
                           DictationConnectionIdentity::tokenDigest(token) + "\n" + s.installation +
                           "\n" + std::to_string(s.sequence) + "\n" + s.id;
  return platform::ed25519Verify(fromHex(s.installation), text, fromHex(s.proof));
}

// A missing header gives sequence 0, which is never issued since counting starts at 1, or an empty
// string. A sequence header that is not a number makes stoull throw and so fails the test.
Signed signedFrom(const RelayURLRequest& request) {
  Signed s;
  s.sequence = std::stoull(request.value("X-Rirerezudu-Connection-Sequence").value_or("0"));
  s.installation = request.value("X-Rirerezudu-Installation").value_or("");
  s.id = request.value("X-Rirerezudu-Connection-ID").value_or("");
  s.proof = request.value("X-Rirerezudu-Connection-Proof").value_or("");
  return s;
}

// The default id is made anew on each call. Whatever sign throws passes through to the caller,
// which the refusal tests depend on.
Signed signOnce(DictationConnectionIdentity& identity, const std::string& id = platform::makeUUID()) {
  RelayURLRequest request;
  request.url = kURL;
  identity.sign(request, kToken, id);
  return signedFrom(request);
}

class ConnectionIdentityTest : public testing::Test {
 protected:
  // Two levels below the temporary home, and not created here: the first signature has to make it.
  // Tests also use the level between to place files beside the folder.
  fs::path folder() const { return home_.path() / "account" / DictationConnectionIdentity::kFolderName; }
  fs::path file() const { return folder() / DictationConnectionIdentity::kIdentityFileName; }
  fs::path lockFile() const { return folder() / DictationConnectionIdentity::kLockFileName; }
  std::unique_ptr<DictationConnectionIdentity> identity() const {
    return std::make_unique<DictationConnectionIdentity>(folder());
  }
  // Work queued on the main loop runs first, so a line logged from there is counted. The result
  // covers the whole test so far, which is why the looping tests compare with a count taken
  // earlier.
  std::vector<std::string> logLines() {
    platform::MainLoop::shared().runUntilIdle();
    return log_.messages("[PersistentDictation]");
  }

  test::TempDir home_{"rz-identity"};
  test::CapturedDiagnostics log_;
};

TEST_F(ConnectionIdentityTest, FirstSignatureMakesPrivateFilesAndSignsSequenceOne) {
  RelayURLRequest request;
  // The query and fragment are there to be dropped: the proof below verifies against the bare
  // origin.
  request.url = "wss://dictation.example.test/v4/dictation/connection?x=1#f";
  request.setValue("Authorization", "Bearer " + kToken);
  request.setValue("X-Rirerezudu-Connection-Sequence", "stale");
  // The id is given in upper case, while the header and the signed text are expected to carry it
  // in lower case.
  identity()->sign(request, kToken, "0F8FAD5B-D9CB-469F-A165-70867728950E");

  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(file()), 0600u);
  EXPECT_EQ(modeOf(lockFile()), 0600u);
  // The lock file stays empty, as it carries no data and only its lock matters.
  EXPECT_EQ(fs::file_size(lockFile()), 0u);
  // The stored sequence is the last number issued, not the next one: after signing 1 the file says
  // 1.
  EXPECT_TRUE(std::regex_match(readBytes(file()),
                               std::regex(R"(\{"key":"[A-Za-z0-9+/]{43}=","sequence":1\})")))
      << readBytes(file());

  // A header already there is replaced in its place; the rest follow in order.
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "X-Rirerezudu-Connection-Sequence",
                                             "X-Rirerezudu-Connection-Version", "X-Rirerezudu-Installation",
                                             "X-Rirerezudu-Connection-ID", "X-Rirerezudu-Connection-Proof"}));
  EXPECT_EQ(request.value("X-Rirerezudu-Connection-Version"), "5");
  const Signed s = signedFrom(request);
  EXPECT_EQ(s.sequence, 1u);
  EXPECT_EQ(s.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_TRUE(std::regex_match(s.installation, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(s.proof, std::regex("[0-9a-f]{128}")));
  EXPECT_TRUE(verifies(s, kToken, "https://dictation.example.test"));

  // The proof binds every line: another token, origin or sequence fails.
  EXPECT_FALSE(verifies(s, kToken + "x", "https://dictation.example.test"));
  EXPECT_FALSE(verifies(s, kToken, "https://dictation.example.test:8443"));
  // Only the number changes, so the text is rebuilt with 2 where the proof was made over 1.
  Signed other = s;
  other.sequence = 2;
  EXPECT_FALSE(verifies(other, kToken, "https://dictation.example.test"));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ConnectionIdentityTest, EverySignatureConsumesOneNumberOfTheSameKey) {
  auto first = identity();
  const Signed a = signOnce(*first);
  const Signed b = signOnce(*first);
  // A signature whose request is refused still consumes its number.
  RelayURLRequest noHost;
  // The URL has an empty host. The refusal comes after number 3 was taken, so the next signature
  // is 4, and no header is left on the request.
  noHost.url = "wss:///v4/dictation/connection";
  EXPECT_THROW(first->sign(noHost, kToken, platform::makeUUID()), SpeechStreamSessionError);
  EXPECT_FALSE(noHost.value("X-Rirerezudu-Connection-Sequence"));
  // A new instance (a later launch) continues from the file.
  const Signed c = signOnce(*identity());
  EXPECT_EQ(a.sequence, 1u);
  EXPECT_EQ(b.sequence, 2u);
  EXPECT_EQ(c.sequence, 4u);
  EXPECT_EQ(a.installation, b.installation);
  EXPECT_EQ(a.installation, c.installation);
  for (const auto& s : {a, b, c}) EXPECT_TRUE(verifies(s));

  // A connection id that is not a UUID consumes nothing.
  RelayURLRequest request;
  request.url = kURL;
  EXPECT_THROW(first->sign(request, kToken, "connection-1"), std::invalid_argument);
  // The number 4 came from another instance, yet this older one goes on with 5: the count is taken
  // from the file at each signature and not from memory.
  EXPECT_EQ(signOnce(*first).sequence, 5u);
}

TEST_F(ConnectionIdentityTest, InMemoryIdentityCountsAndWritesNothing) {
  // Without a folder the key and the counter live in the instance alone, so each further instance
  // below starts at 1 with a key of its own.
  DictationConnectionIdentity memory(std::nullopt);
  const Signed a = signOnce(memory);
  const Signed b = signOnce(memory);
  const Signed c = signOnce(memory);
  EXPECT_EQ(std::vector<uint64_t>({a.sequence, b.sequence, c.sequence}), std::vector<uint64_t>({1, 2, 3}));
  EXPECT_TRUE(verifies(c));
  EXPECT_EQ(signOnce(*std::make_unique<DictationConnectionIdentity>(std::nullopt)).sequence, 1u);
  EXPECT_NE(signOnce(*std::make_unique<DictationConnectionIdentity>(std::nullopt)).installation, a.installation);
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(ConnectionIdentityTest, ProofOriginAndTokenDigest) {
  // The origin's scheme becomes https whatever it was, and only port 443 is dropped as the
  // default. So the ftp URL keeps its port 80, and the host keeps its capitals.
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"wss://h.example/v4/dictation/connection?q=1#frag", "https://h.example"},
      {"wss://h.example:443/x", "https://h.example"},
      {"https://h.example:8443/", "https://h.example:8443"},
      {"ftp://H.Example:80", "https://H.Example:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(DictationConnectionIdentity::proofOrigin(c.url), c.origin) << c.url;
  // User information is refused with or without a password, and so are an empty host and text that
  // is not a URL.
  for (const char* refused : {"wss://user@h.example/", "wss://user:pw@h.example/", "wss:///path", "no url"}) {
    EXPECT_THROW(DictationConnectionIdentity::proofOrigin(refused), SpeechStreamSessionError) << refused;
  }
  // SHA-256("abc") in base64url without padding.
  EXPECT_EQ(DictationConnectionIdentity::tokenDigest("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // Together the three checks fix all six lines but the token digest, which is the third: five
  // newlines, the known first two lines and the known last three.
  const std::string text = DictationConnectionIdentity::canonicalText("https://h", kToken, "ab", 42,
                                                                      "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
  EXPECT_TRUE(text.starts_with("rirerezudu-connection-v5\nhttps://h\n"));
  EXPECT_TRUE(text.ends_with("\nab\n42\n0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST_F(ConnectionIdentityTest, SequenceStopsAtTheLargestSafeInteger) {
  const std::string key = validKeyText();
  // Starts one below the limit: the stored 9007199254740990 allows one more signature, which
  // issues and stores 9007199254740991.
  writeBytes(file(), R"({"key":")" + key + R"(","sequence":9007199254740990})");
  EXPECT_EQ(signOnce(*identity()).sequence, kLargestIssued);
  const std::string exhausted = readBytes(file());
  EXPECT_EQ(exhausted, R"({"key":")" + key + R"(","sequence":9007199254740991})");

  try {
    signOnce(*identity());
    ADD_FAILURE() << "signed past the largest sequence";
  } catch (const SpeechStreamSessionError& error) {
    EXPECT_EQ(error.kind(), SpeechStreamSessionError::Kind::invalidCredential);
  }
  // Running out is not treated as damage: the file keeps its key and number, and no new key is
  // made.
  EXPECT_EQ(readBytes(file()), exhausted);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "[PersistentDictation] phase=rejected source=credential reason=invalidCredential "
                            "cause=sequence_exhausted"}));
}

// A file the identity did not write can no longer prove anything: it is kept
// aside, the cause is logged, and a new key starts over.
TEST_F(ConnectionIdentityTest, DamagedIdentityIsKeptAsideAndReplaced) {
  const std::string key = validKeyText();
  // The sequence cases surround the accepted form: negative, fractional, quoted, and 2^64, which
  // is one more than 64 unsigned bits hold.
  struct Case {
    std::string bytes;
    std::string cause;
  } cases[] = {
      {"not json", "malformed_json"},
      {"", "malformed_json"},
      {R"({"key":")" + key.substr(0, 20), "malformed_json"},  // torn write
      {"{}", "malformed_json"},
      {R"(["key",1])", "malformed_json"},
      {R"({"key":null,"sequence":1})", "malformed_json"},
      {R"({"key":")" + key + R"("})", "malformed_json"},
      {R"({"key":"!!!!","sequence":1})", "malformed_json"},
      {R"({"key":")" + key + R"(","sequence":-1})", "malformed_json"},
      {R"({"key":")" + key + R"(","sequence":1.5})", "malformed_json"},
      {R"({"key":")" + key + R"(","sequence":"3"})", "malformed_json"},
      {R"({"key":")" + key + R"(","sequence":18446744073709551616})", "malformed_json"},
      {R"({"key":"AAAAAAAAAAAAAAAAAAAAAA==","sequence":3})", "invalid_key"},  // 16 bytes
      {"{\"key\":\"\xFF\xFE\",\"sequence\":1}", "not_utf8"},
      {std::string(OwnerOnlyFileCredentialStorage::kDefaultMaxBytes + 1, ' '), "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause + ": " + c.bytes.substr(0, 60));
    // Starting from no folder keeps the set-aside name the same in each round; a leftover damaged
    // file would push the next one to another name.
    fs::remove_all(folder());
    writeBytes(file(), c.bytes);
    const auto logged = logLines().size();

    const Signed s = signOnce(*identity());
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_TRUE(verifies(s));
    EXPECT_EQ(readBytes(folder() / "identity.json.damaged"), c.bytes);
    EXPECT_EQ(signOnce(*identity()).sequence, 2u);  // the new identity holds
    const auto lines = logLines();
    // Two signatures but one new line: the second finds the replaced file intact and has nothing
    // to report.
    ASSERT_EQ(lines.size(), logged + 1);
    // Why, in the words the event history keeps, then the cause's own word.
    const std::string reason = c.cause == "not_utf8"    ? "invalidCredentialEncoding"
                               : c.cause == "too_large" ? "sizeLimitExceeded"
                                                        : "invalidCredential";
    EXPECT_EQ(lines.back(), "[PersistentDictation] phase=quarantined source=credential reason=" + reason +
                                " outcome=replaced keptAs=identity.json.damaged cause=" + c.cause);
  }
}

TEST_F(ConnectionIdentityTest, EarlierDamagedFilesAreNeverOverwritten) {
  writeBytes(file(), "first damage");
  signOnce(*identity());
  // This overwrites the healthy identity that the signature above wrote, so a second file has to
  // be set aside while the first name is taken.
  writeBytes(file(), "second damage");
  signOnce(*identity());
  EXPECT_EQ(readBytes(folder() / "identity.json.damaged"), "first damage");
  EXPECT_EQ(readBytes(folder() / "identity.json.damaged-2"), "second damage");
}

// Files someone else could have written or read are refused, not repaired,
// and the identity is left exactly as it was.
TEST_F(ConnectionIdentityTest, InsecureFilesAndLockAreRefused) {
  struct Case {
    std::string name;
    // Runs on a folder where a healthy identity has already signed, so the spoiled detail is the
    // one thing wrong.
    std::function<void(const fs::path& folder)> spoil;
    std::string cause;
    std::string reason;  // in the words the event history keeps
  } cases[] = {
      {"lock readable by others", [](const fs::path& f) { ::chmod((f / "identity.lock").c_str(), 0644); },
       "lock_unavailable", "unavailable"},
      {"lock with a second link",
       [](const fs::path& f) { fs::create_hard_link(f / "identity.lock", f.parent_path() / "other-name"); },
       "lock_unavailable", "unavailable"},
      {"lock is a symbolic link",
       [](const fs::path& f) {
         // The target is an ordinary empty file with mode 0600, so what gets refused is the link
         // and not what it points to.
         fs::remove(f / "identity.lock");
         writeBytes(f.parent_path() / "elsewhere", "");
         fs::create_symlink(f.parent_path() / "elsewhere", f / "identity.lock");
       },
       "lock_unavailable", "unavailable"},
      {"lock is a folder",
       [](const fs::path& f) {
         fs::remove(f / "identity.lock");
         fs::create_directory(f / "identity.lock");
       },
       "lock_unavailable", "unavailable"},
      {"identity readable by others", [](const fs::path& f) { ::chmod((f / "identity.json").c_str(), 0644); },
       "insecure_file", "insecureCredentialFile"},
      {"folder open to others", [](const fs::path& f) { ::chmod(f.c_str(), 0755); }, "insecure_folder",
       "insecureContainer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    // The second link lies beside the folder, so removing the folder alone would leave it behind.
    fs::remove_all(home_.path() / "account" / "other-name");
    signOnce(*identity());
    const std::string before = readBytes(file());
    c.spoil(folder());
    const auto logged = logLines().size();

    EXPECT_THROW(signOnce(*identity()), CredentialStorageError);
    EXPECT_EQ(readBytes(file()), before);
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), logged + 1);
    // The start and end of the line are compared and the error code between them is left open.
    EXPECT_TRUE(lines.back().starts_with("[PersistentDictation] phase=rejected source=credential reason=" + c.reason +
                                         " errorCode="))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" cause=" + c.cause)) << lines.back();
  }
}

TEST_F(ConnectionIdentityTest, FolderThatIsAFileIsRefused) {
  // Puts a plain file at the path where the identity's folder belongs.
  writeBytes(folder(), "not a folder");
  EXPECT_THROW(signOnce(*identity()), CredentialStorageError);
  EXPECT_EQ(readBytes(folder()), "not a folder");
}

TEST_F(ConnectionIdentityTest, ConcurrentSignaturesInOneProcessNeverShareANumber) {
  // Two instances on one folder (as two owners in one process would be) are
  // kept apart by the file lock; threads of one instance by its own lock.
  auto first = identity();
  auto second = identity();
  std::mutex seenLock;
  std::multiset<uint64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads share one instance and even threads the other, so both kinds of lock are
      // contended at once.
      auto& identity = t % 2 ? *first : *second;
      for (int i = 0; i < 20; ++i) {
        const auto s = signOnce(identity);
        // Taken after signing, so that this lock protects the set without also putting the
        // signatures in turn.
        std::lock_guard<std::mutex> guard(seenLock);
        seen.insert(s.sequence);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::multiset<uint64_t> expected;
  // Four threads with 20 signatures each must give 1 to 80. In a multiset a shared number shows up
  // as an extra element and a skipped one as a gap.
  for (uint64_t n = 1; n <= 80; ++n) expected.insert(n);
  EXPECT_EQ(seen, expected);
}

// ---- Across processes. The child side runs inside a copy of this test
// binary started by the tests below.

constexpr const char* kWorkerFolder = "RZ_IDENTITY_WORKER_FOLDER";
constexpr const char* kWorkerCount = "RZ_IDENTITY_WORKER_COUNT";
constexpr const char* kWorkerGo = "RZ_IDENTITY_WORKER_GO";

// In an ordinary run the environment variables are absent and this skips itself. With them set it
// is the child side, signing the asked number of times in the given folder.
TEST(ConnectionIdentityWorker, SignWhenAsked) {
  const char* folder = std::getenv(kWorkerFolder);
  const char* count = std::getenv(kWorkerCount);
  if (!folder || !count) GTEST_SKIP() << "run by the cross-process tests";
  if (const char* go = std::getenv(kWorkerGo)) {
    // Waiting for the go file lets several workers begin together. After 20 seconds the worker
    // signs anyway, so a missing file cannot hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  DictationConnectionIdentity identity{fs::path(folder)};
  for (int i = 0; i < std::atoi(count); ++i) {
    const Signed s = signOnce(identity);
    // The regular expression in finishWorker matches this whole line, so the two change together.
    std::printf("signed sequence=%llu installation=%s id=%s proof=%s\n",
                static_cast<unsigned long long>(s.sequence), s.installation.c_str(), s.id.c_str(),
                s.proof.c_str());
  }
  std::fflush(stdout);
}

// Starts this same binary, found through /proc/self/exe, limited to the worker test. Without a go
// path the worker signs as soon as it is up.
std::unique_ptr<test::ChildProcess> startWorker(const fs::path& folder, int count,
                                                std::optional<fs::path> go = std::nullopt) {
  std::map<std::string, std::optional<std::string>> environment{{kWorkerFolder, folder.string()},
                                                                {kWorkerCount, std::to_string(count)}};
  if (go) environment[kWorkerGo] = go->string();
  return std::make_unique<test::ChildProcess>(fs::read_symlink("/proc/self/exe"),
                                              std::vector<std::string>{"--gtest_filter=ConnectionIdentityWorker.*"},
                                              environment);
}

// Waits for the child to end, then picks its signatures out of the output in the order printed. A
// bad exit status is reported with the child's output, and parsing goes on.
std::vector<Signed> finishWorker(test::ChildProcess& child) {
  const auto status = child.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << child.standardOutput() << child.standardError();
  std::vector<Signed> signatures;
  std::istringstream lines(child.standardOutput());
  static const std::regex line("signed sequence=(\\d+) installation=(\\w+) id=([\\w-]+) proof=(\\w+)");
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    // The test framework's own lines fail the full match and are skipped.
    if (!std::regex_match(text, match, line)) continue;
    signatures.push_back({std::stoull(match[1]), match[2], match[3], match[4]});
  }
  return signatures;
}

TEST_F(ConnectionIdentityTest, SequenceRisesByOneAcrossProcessesStartedInTurn) {
  std::vector<uint64_t> sequences;
  std::set<std::string> installations;
  for (int run = 0; run < 2; ++run) {
    auto child = startWorker(folder(), 3);
    // finishWorker waits for the exit, so the second child starts only after the first is done: 1
    // to 3, then 4 to 6.
    for (const auto& s : finishWorker(*child)) {
      EXPECT_TRUE(verifies(s)) << s.sequence;
      sequences.push_back(s.sequence);
      installations.insert(s.installation);
    }
  }
  EXPECT_EQ(sequences, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(installations.size(), 1u);
  EXPECT_EQ(signOnce(*identity()).sequence, 7u);
}

TEST_F(ConnectionIdentityTest, ProcessesRacingForTheIdentityNeverShareANumber) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  const fs::path go = home_.path() / "go";
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (int i = 0; i < kProcesses; ++i) children.push_back(startWorker(folder(), kEach, go));
  // Written once all children are started; one that comes up late finds the file already there and
  // does not wait.
  writeBytes(go, "");

  std::multiset<uint64_t> sequences;
  std::set<std::string> installations;
  for (auto& child : children) {
    uint64_t previous = 0;
    for (const auto& s : finishWorker(*child)) {
      EXPECT_TRUE(verifies(s)) << s.sequence;
      EXPECT_GT(s.sequence, previous);  // each process sees its own numbers rise
      previous = s.sequence;
      sequences.insert(s.sequence);
      installations.insert(s.installation);
    }
  }
  std::multiset<uint64_t> expected;
  // Four processes with 25 signatures each must give exactly 1 to 100.
  for (uint64_t n = 1; n <= kProcesses * kEach; ++n) expected.insert(n);
  EXPECT_EQ(sequences, expected);
  EXPECT_EQ(installations.size(), 1u);  // one key, made once, by whichever came first
}

TEST(ConnectionIdentitySharedTest, LivesInTheAccountFolderOfTheChannel) {
  const auto identity = DictationConnectionIdentity::shared();
  ASSERT_TRUE(identity->directory());
  EXPECT_EQ(*identity->directory(),
            DictationConnectionIdentity::accountDirectory() / "connection-identity");
  // Two levels above the identity folder: first the account folder, then this one. Only paths are
  // compared here and nothing is signed.
  EXPECT_EQ(identity->directory()->parent_path().parent_path().filename(), "Application Support");
  EXPECT_EQ(DictationConnectionIdentity::shared(), identity);
}

}  // namespace
}  // namespace rz
