// Shared fixture of the outbox tests: a temporary skill directory, a Manager with a fixed clock, sealed receipts
// and small sink scripts.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/outbox/outbox.h"
#include "internal/receipt/canonical.h"
#include "internal/receipt/testdata.h"
#include "internal/sys/publish.h"

namespace zskill::outbox::testing {

namespace fs = std::filesystem;

struct Sealed {
  receipt::RunReceipt receipt;
  std::string bytes;
  std::string digest;
  std::string name;  // digest without "sha256:"
};

// A sealed receipt of its own run id (so distinct ids give distinct digests).
inline Sealed sealed(const std::string& runID) {
  Sealed s;
  s.receipt = receipt::testdata::fullReceipt();
  s.receipt.Run.ID = runID;
  s.receipt.Journal.RunID = runID;
  EXPECT_TRUE(receipt::Seal(s.receipt));
  s.bytes = *receipt::CanonicalBytes(s.receipt);
  s.digest = s.receipt.ReceiptDigest;
  s.name = s.digest.substr(7);
  return s;
}

inline std::string message(const zskill::Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string message(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "outbox-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    fs::create_directories(dir + "/skill/.zelvo/runs");
    m = New(dir + "/skill/.zelvo/runs");
    m.now = [] { return base::Time::fromUnix(1787215437, 120000000); };  // 2026-08-20T08:43:57.12Z
  }
  void TearDown() override { fs::remove_all(dir); }

  static void write(const std::string& p, const std::string& content) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string read(const std::string& p) {
    auto r = sys::readFile(p);
    return r ? *r : "<" + r.error().message() + ">";
  }
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // An executable sh script in the test directory; gives its path.
  std::string script(const std::string& name, const std::string& body) {
    std::string p = dir + "/" + name;
    write(p, "#!/bin/sh\n" + body + "\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string journal(const std::string& sink, const Sealed& s) const { return *m.attemptPath(sink, s.digest); }

  std::string dir;
  Manager m;
};

}  // namespace zskill::outbox::testing
