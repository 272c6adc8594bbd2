// The state under a skill's .zelvo (runs, logs, locks, receipts, the outbox and its journals) is never reached
// through a symbolic link that leads out of the skill directory: the verb is refused, naming the link, and nothing
// outside is created, written or re-moded. A link that stays inside keeps working.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// The "outcomes" workspace with, beside the skill, the directory "outside" (mode 0755, one file of mode 0644) that
// links lead to.
class Workspace : public OutcomesWorkspace {
 public:
  Workspace() {
    dir.mkdir("outcomes/.zelvo");
    dir.mkdir("outside");
    ::chmod(dir.path("outside").c_str(), 0755);
    dir.write("outside/keep.txt", "kept\n", 0644);
  }
  // A copy of another workspace, its state included.
  struct CopyOf {
    const Workspace& from;
  };
  explicit Workspace(CopyOf c) : OutcomesWorkspace(Empty{}) {
    fs::copy(c.from.dir.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  std::string skill() const { return dir.path("outcomes"); }
  // The path of rel under .zelvo ("" is .zelvo itself), and under the outside directory.
  std::string state(const std::string& rel) const {
    return dir.path(rel.empty() ? "outcomes/.zelvo" : "outcomes/.zelvo/" + rel);
  }
  std::string outside(const std::string& rel = "") const {
    return dir.path(rel.empty() ? "outside" : "outside/" + rel);
  }
  // Replaces the state path rel (whatever is there) by a symbolic link to target.
  std::string link(const std::string& rel, const std::string& target) const {
    const std::string p = state(rel);
    fs::remove_all(p);
    fs::create_directories(fs::path(p).parent_path());
    fs::create_symlink(target, p);
    return p;
  }
};

// The state every case starts from: a run waiting for its question, and a completed run queued for the sink "s".
struct Base {
  Workspace w;
  std::string waiting, done;
  std::string queued;  // the queued receipt's digest without "sha256:"

  Base() {
    waiting = w.open();
    done = w.open();
    Outcome r = w.zskill({"respond", done, "--skill", "outcomes", "--value", "complete"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = w.zskill({"outbox", "enqueue", done, "--sink", "s", "--skill", "outcomes"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& e : fs::directory_iterator(w.state("outbox/s/pending"))) queued = e.path().stem().string();
    EXPECT_EQ(queued.size(), 64u);
  }
};

// Every entry under root (root itself included): its type and mode, and a file's bytes.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  auto add = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string entry = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) entry += " " + readAll(p);
    out[fs::relative(p, root).string()] = entry;
  };
  add(root);
  for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path());
  return out;
}

TEST(StateLinks, LinksOutOfTheSkillDirectoryAreRefusedAndLeaveNothingOutside) {
  const std::string outOfSkill = ": it leads outside the skill directory ";
  const std::string finalLink = ": state files are never opened through a link";
  struct Prepared {
    std::vector<std::string> args;
    std::string link;     // the state path made a link
    std::string leadsTo;  // the directory outside that the link leads to, when not the outside directory
  };
  struct Case {
    std::string name;
    std::function<Prepared(Workspace&, const Base&)> prepare;
    bool directory;  // a state directory (refused as leading out) or a state file (refused as a link)
  };
  const Case cases[] = {
      {".zelvo", [](Workspace& w, const Base&) { return Prepared{{"run", "outcomes"}, w.link("", w.outside())}; },
       true},
      {"runs directory",
       [](Workspace& w, const Base&) { return Prepared{{"run", "outcomes"}, w.link("runs", w.outside())}; }, true},
      {"runs directory in a sibling whose name begins with the skill's",
       [](Workspace& w, const Base&) {
         const std::string sibling = w.dir.mkdir("outcomes-x");
         return Prepared{{"run", "outcomes"}, w.link("runs", "../../outcomes-x"), sibling};
       },
       true},
      {"receipt store",
       [](Workspace& w, const Base&) { return Prepared{{"run", "outcomes"}, w.link("receipts", w.outside())}; },
       true},
      {"receipt object shard",
       [](Workspace& w, const Base& b) {
         const std::string shard = readAll(w.state("receipts/runs/" + b.waiting + ".ref")).substr(7, 2);
         // The shard moves out with its objects, readable by others: storing the same receipt again would find
         // its object there and set the directory's mode to 0700.
         fs::rename(w.state("receipts/objects/sha256/" + shard), w.outside(shard));
         ::chmod(w.outside(shard).c_str(), 0755);
         return Prepared{{"receipt", "materialize", b.waiting, "--skill", "outcomes"},
                         w.link("receipts/objects/sha256/" + shard, w.outside(shard))};
       },
       true},
      {"outbox",
       [](Workspace& w, const Base& b) {
         return Prepared{{"outbox", "enqueue", b.done, "--sink", "s", "--skill", "outcomes"},
                         w.link("outbox", w.outside())};
       },
       true},
      {"run lock taken by receipt",
       [](Workspace& w, const Base& b) {
         w.dir.write("outside/lock", "", 0644);
         return Prepared{{"receipt", b.waiting, "--skill", "outcomes"},
                         w.link("runs/" + b.waiting + ".lock", w.outside("lock"))};
       },
       false},
      {"run reference read by report",
       [](Workspace& w, const Base& b) {
         fs::copy_file(w.state("receipts/runs/" + b.done + ".ref"), w.outside("done.ref"));
         return Prepared{{"report", "outcomes"}, w.link("receipts/runs/" + b.done + ".ref", w.outside("done.ref"))};
       },
       false},
      {"run log answered by respond",
       [](Workspace& w, const Base& b) {
         fs::copy_file(w.state("runs/" + b.waiting + ".jsonl"), w.outside("log.jsonl"));
         return Prepared{{"respond", b.waiting, "--skill", "outcomes", "--value", "complete"},
                         w.link("runs/" + b.waiting + ".jsonl", w.outside("log.jsonl"))};
       },
       false},
      {"attempt journal created by deliver",
       [](Workspace& w, const Base& b) {
         return Prepared{{"outbox", "deliver", "--sink", "s", "--skill", "outcomes", "--", "cat"},
                         w.link("outbox/s/attempts/" + b.queued + ".jsonl", w.outside("journal.jsonl"))};
       },
       false},
      {"outbox lock taken by retry",
       [](Workspace& w, const Base& b) {
         w.dir.write("outside/lock", "", 0644);
         return Prepared{{"outbox", "retry", "sha256:" + b.queued, "--sink", "s", "--skill", "outcomes"},
                         w.link("outbox/s/locks/" + b.queued + ".lock", w.outside("lock"))};
       },
       false},
  };
  const Base base;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workspace w(Workspace::CopyOf{base.w});
    const Prepared p = c.prepare(w, base);
    const std::string leadsTo = p.leadsTo.empty() ? w.outside() : p.leadsTo;
    const auto before = snapshot(leadsTo);
    const Outcome r = w.zskill(p.args);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string refusal = c.directory ? "zskill: refusing to write through symbolic link " + p.link +
                                                  outOfSkill + w.skill() + "\n"
                                            : "refusing to follow symbolic link " + p.link + finalLink + "\n";
    EXPECT_TRUE(r.err.ends_with(refusal)) << r.err;
    EXPECT_EQ(snapshot(leadsTo), before) << "nothing outside is created, written or re-moded";
  }
}

TEST(StateLinks, LinksThatStayInsideKeepWorking) {
  Workspace w;
  for (const std::string name : {"runs", "receipts", "outbox"}) {
    w.dir.mkdir("outcomes/.zelvo/kept-" + name);
    w.link(name, "kept-" + name);
  }
  const std::string id = w.open();
  Outcome r = w.zskill({"respond", id, "--skill", "outcomes", "--value", "complete"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "run " + id + ": completed\nresult: {\"choice\":\"complete\"}\n");
  EXPECT_NE(readAll(w.state("kept-runs/" + id + ".jsonl")).find("\"run.completed\""), std::string::npos);
  EXPECT_TRUE(fs::exists(w.state("kept-runs/" + id + ".lock")));
  EXPECT_TRUE(fs::exists(w.state("kept-receipts/runs/" + id + ".ref")));
  r = w.zskill({"outbox", "enqueue", id, "--sink", "s", "--skill", "outcomes"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = w.zskill({"outbox", "deliver", "--sink", "s", "--skill", "outcomes", "--", "cat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::is_empty(w.state("kept-outbox/s/accepted"))) << "the delivery was accepted";
}

}  // namespace
}  // namespace zskill::clitest
