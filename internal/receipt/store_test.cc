/*
 * Exercises the receipt store in a fresh temporary directory per test: the layout and modes after
 * Put, refusals that must leave the store uncreated, digest collisions, damaged objects on load,
 * run listing, and two processes writing at once. The fixture seals the shared full receipt and
 * keeps its canonical bytes. Objects reach the store either through Put or planted directly with
 * write, which lets load paths see content that Put would refuse. Checks compare whole error
 * messages, or only a prefix where the reader's own message follows.
 */
#include "internal/receipt/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/receipt/canonical.h"
#include "internal/receipt/testdata.h"
#include "internal/sys/publish.h"

namespace zskill::receipt {
namespace {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the buffer itself becomes the unique
    // directory's path.
    std::string tmpl = (fs::temp_directory_path() / "receipt-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    // The store root is only computed here, as the receipts directory beside the runs directory;
    // no test directory below dir exists until Put or write makes it.
    store = StoreForRunsDir(dir + "/.zelvo/runs");
    receipt = testdata::fullReceipt();
    ASSERT_TRUE(Seal(receipt));
    // Seal fills ReceiptDigest, so these bytes are the sealed canonical form that Put verifies
    // against the receipt.
    bytes = *CanonicalBytes(receipt);
  }
  void TearDown() override { fs::remove_all(dir); }

  static unsigned modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits, so a directory compares equal to 0700u.
    return st.st_mode & 07777;
  }
  static void write(const std::string& p, const std::string& content) {
    // Parents are created first, so a test can plant an object or reference in a store that Put
    // never built.
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const std::string& p) { return *sys::readFile(p); }
  std::string message(const Status& st) { return st ? "ok" : st.error().message(); }
  template <class T>
  std::string message(const Result<T>& r) { return r ? "ok" : r.error().message(); }
  // Counts regular files at any depth under objects, skipping the two-character fan-out
  // directories; the iterator throws if objects does not exist, so it is called only after a
  // successful Put.
  std::size_t objectCount() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(store.Root + "/objects"))
      if (e.is_regular_file()) ++n;
    return n;
  }

  std::string dir;
  Store store;
  RunReceipt receipt;
  std::string bytes;
};

TEST_F(StoreTest, RootBesideRunsDirectory) {
  EXPECT_EQ(StoreForRunsDir("/p/.zelvo/runs").Root, "/p/.zelvo/receipts");
  EXPECT_EQ(StoreForRunsDir("/tmp/runs").Root, "/tmp/receipts");
  EXPECT_FALSE(fs::exists(store.Root));  // nothing is created
}

TEST_F(StoreTest, PutAndLoad) {
  ASSERT_EQ(message(store.Put(receipt, bytes)), "ok");
  std::string object = store.objectPath(receipt.ReceiptDigest);
  // The fan-out directory is the first two hex digits after the seven-character "sha256:" prefix;
  // for a digest "sha256:ab12…" the object is objects/sha256/ab/ab12….json.
  EXPECT_EQ(object, store.Root + "/objects/sha256/" + receipt.ReceiptDigest.substr(7, 2) + "/" +
                        receipt.ReceiptDigest.substr(7) + ".json");
  EXPECT_EQ(read(object), bytes);
  EXPECT_EQ(read(store.refPath("run-1")), receipt.ReceiptDigest + "\n");
  EXPECT_EQ(modeOf(object), 0600u);
  EXPECT_EQ(modeOf(store.refPath("run-1")), 0600u);
  for (const char* d : {"", "/objects", "/objects/sha256", "/runs"}) EXPECT_EQ(modeOf(store.Root + d), 0700u) << d;
  EXPECT_EQ(modeOf(fs::path(object).parent_path().string()), 0700u);

  auto loaded = store.LoadRun("run-1");
  ASSERT_EQ(message(loaded), "ok");
  EXPECT_EQ(loaded->Bytes, bytes);
  EXPECT_EQ(loaded->Receipt.ReceiptDigest, receipt.ReceiptDigest);
  EXPECT_EQ(*CanonicalBytes(loaded->Receipt), bytes);

  // The same receipt again: one object, the same reference.
  ::chmod(fs::path(object).parent_path().c_str(), 0755);
  ASSERT_EQ(message(store.Put(receipt, bytes)), "ok");
  EXPECT_EQ(objectCount(), 1u);
  EXPECT_EQ(modeOf(fs::path(object).parent_path().string()), 0700u);  // tightened again

  // A changed receipt of the same run: a second object, the reference moves on.
  RunReceipt next = receipt;
  // Changing any member changes the digest, so the same run id gets a new object while the
  // reference is replaced.
  next.Timing.LastObservedAt = "2026-08-20T08:45:00Z";
  next.ResponseRejections[0].Count = 3;
  ASSERT_TRUE(Seal(next));
  ASSERT_EQ(message(store.Put(next, *CanonicalBytes(next))), "ok");
  EXPECT_EQ(objectCount(), 2u);
  EXPECT_EQ(store.LoadRun("run-1")->Receipt.ReceiptDigest, next.ReceiptDigest);
  EXPECT_EQ(store.LoadDigest(receipt.ReceiptDigest)->Bytes, bytes);  // the old object stays

  // Nothing temporary is left behind.
  for (const auto& e : fs::recursive_directory_iterator(store.Root))
    EXPECT_NE(e.path().filename().string().rfind(".receipt-", 0), 0u) << e.path();

  // A reference with white space around the digest still loads.
  write(store.refPath("run-1"), "  " + receipt.ReceiptDigest + "  \n\n\n");
  EXPECT_EQ(message(store.LoadRun("run-1")), "ok");
}

TEST_F(StoreTest, PutRefusals) {
  RunReceipt noDigest = receipt;
  noDigest.ReceiptDigest.clear();
  EXPECT_EQ(message(store.Put(noDigest, bytes)), "receipt store: incomplete receipt");
  // A null receipt takes the same refusal as an unsealed one, before the bytes are looked at.
  EXPECT_EQ(message(store.Put(nullptr, bytes)), "receipt store: incomplete receipt");

  RunReceipt escape = receipt;
  // Journal and run ids must match for Validate to pass, so both are set to reach the store's own
  // refusal of a path-escaping run id.
  escape.Run.ID = escape.Journal.RunID = "../x";
  ASSERT_TRUE(Seal(escape));
  EXPECT_FALSE(store.Put(escape, *CanonicalBytes(escape)));
  EXPECT_FALSE(store.LoadRun("../x"));
  EXPECT_FALSE(store.LoadRun(".."));
  // Every refusal above happens before any directory is made, so the root is still absent.
  EXPECT_FALSE(fs::exists(store.Root));  // refused before anything was touched

  RunReceipt invalid = receipt;
  invalid.Outcome.Phase = "open";
  // Validation messages pass through unchanged, with no store prefix.
  EXPECT_EQ(message(store.Put(invalid, bytes)), "receipt: invalid lifecycle phase \"open\"");
  EXPECT_EQ(message(store.Put(receipt, bytes + "\n")), "receipt: bytes are not canonical JSON");
  RunReceipt tampered = receipt;
  // The cause is still a valid terminal cause, so validation passes and only the digest comparison
  // catches the change.
  tampered.Outcome.TerminalCause = "refused";
  EXPECT_EQ(message(store.Put(tampered, bytes)), "receipt: digest verification failed");
  EXPECT_FALSE(fs::exists(store.Root));
}

TEST_F(StoreTest, CollisionLeavesReferenceAlone) {
  write(store.refPath("run-1"), "previous\n");
  std::string object = store.objectPath(receipt.ReceiptDigest);
  write(object, "something else");
  // The object is checked before the reference is written: the existing file with other content is
  // kept as it is and the reference still reads "previous".
  EXPECT_EQ(message(store.Put(receipt, bytes)), "receipt store: digest collision at " + object);
  EXPECT_EQ(read(object), "something else");
  EXPECT_EQ(read(store.refPath("run-1")), "previous\n");
}

TEST_F(StoreTest, LoadRefusesDamagedObjects) {
  std::string object = store.objectPath(receipt.ReceiptDigest);
  // Dropping the last byte gives an object body into which a member can be appended before a new
  // closing brace.
  std::string body = bytes.substr(0, bytes.size() - 1);  // without the closing brace
  struct Case {
    std::string name, content, prefix;
  };
  const std::vector<Case> cases = {
      {"canonical", bytes, "ok"},
      {"trailing newline", bytes + "\n", "receipt: bytes are not canonical JSON"},
      {"undeclared member", body + ",\"extra\":1}", "receipt store: decode object: "},
      {"undeclared nested member", R"({"timing":{"started_at":"x","zone":"utc"}})", "receipt store: decode object: "},
      {"malformed", "{\"schema\":", "receipt store: decode object: "},
      {"empty", "", "receipt store: decode object: "},
      {"two receipts", bytes + bytes, "receipt store: trailing content: multiple JSON values"},
      {"two receipts on two lines", bytes + "\n" + bytes + "\n", "receipt store: trailing content: multiple JSON values"},
      {"trailing garbage", bytes + " }", "receipt store: trailing content: "},
      {"reordered members", json::encode(receipt), "receipt: bytes are not canonical JSON"},
  };
  for (const auto& c : cases) {
    write(object, c.content);
    std::string got = message(store.LoadDigest(receipt.ReceiptDigest));
    EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix) << c.name << ": " << got;
    // A prefix that ends in a space stands for the store's text with the reader's own message
    // after it, so something must follow.
    if (c.prefix.back() == ' ') {
      EXPECT_GT(got.size(), c.prefix.size()) << c.name;  // the reader's own message follows
    }
  }

  // An object whose own digest is not the one asked for.
  RunReceipt other = receipt;
  // A valid receipt with one member cleared seals to another digest, so its bytes under this
  // receipt's path fail the digest comparison before verification.
  other.Run.InputDigest.clear();
  ASSERT_TRUE(Seal(other));
  write(object, *CanonicalBytes(other));
  EXPECT_EQ(message(store.LoadDigest(receipt.ReceiptDigest)), "receipt store: reference and object digest differ");

  // Digest form and letter case: upper-case digits name another file, which is not folded.
  write(object, bytes);
  EXPECT_EQ(message(store.LoadDigest("sha256:xyz")), "receipt store: invalid receipt digest");
  std::string upper = receipt.ReceiptDigest;
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Skipped when the digest has no hex letters, since upper-casing would then leave it unchanged
  // and the path would exist.
  if (upper != receipt.ReceiptDigest) {
    EXPECT_TRUE(store.LoadDigest(upper).error().is(ErrorKind::NotExist));
  }
  auto missing = store.LoadRun("nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotExist));
}

TEST_F(StoreTest, ListRuns) {
  auto none = store.ListRuns();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A directory named like a reference, a file without the .ref suffix and a temporary file are
  // all left out of the listing.
  fs::create_directories(store.Root + "/runs/x.ref");
  write(store.Root + "/runs/b.ref", "");
  write(store.Root + "/runs/a.ref", "");
  write(store.Root + "/runs/notes.txt", "");
  write(store.Root + "/runs/.receipt-ref-123", "");
  EXPECT_EQ(*store.ListRuns(), (std::vector<std::string>{"a", "b"}));
}

// Two processes storing the same receipt at the same moment both succeed and leave one object.
TEST_F(StoreTest, ConcurrentPutsOfOneReceipt) {
  for (int round = 0; round < 10; ++round) {
    RunReceipt r = receipt;
    // A new head sequence each round gives a new digest, so both children race to create an object
    // that does not exist yet.
    r.Journal.HeadSequence = 100 + round;  // a fresh object every round
    ASSERT_TRUE(Seal(r));
    std::string b = *CanonicalBytes(r);
    std::vector<pid_t> kids;
    for (int w = 0; w < 2; ++w) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child leaves with _exit so that it reports only Put's outcome and runs no
      // test-framework or static teardown of the parent's state.
      if (pid == 0) ::_exit(store.Put(r, b) ? 0 : 1);
      kids.push_back(pid);
    }
    for (pid_t pid : kids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(store.LoadRun("run-1")->Bytes, b);
  }
  // Two writers per round still leave one object each round: ten in all.
  EXPECT_EQ(objectCount(), 10u);
}

}  // namespace
}  // namespace zskill::receipt
