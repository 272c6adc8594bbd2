// A full disk: an answer that cannot be recorded fails without leaving part of a line in the run log, so the run
// goes on once there is room again. The skill lies on a small tmpfs of its own, which only root may mount.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "tests/cli/harness.h"
#include "tests/cli/skills.h"

namespace zskill::clitest {
namespace {

namespace fs = std::filesystem;

// A 2 MiB tmpfs mounted on dir for the scope.
class SmallDisk {
 public:
  explicit SmallDisk(std::string dir) : dir_(std::move(dir)) {
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") == 0) mounted_ = true;
    else error_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes the file path until the disk is full; gives the errno that stopped it.
  int fill(const std::string& path) const {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    const std::string chunk(1 << 16, 'f');
    int err = 0;
    while (err == 0) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) err = errno;
    }
    ::close(fd);
    return err;
  }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

TEST(FullDisk, AnswersThatCannotBeRecordedLeaveTheLogAsItWas) {
  TempDir dir;
  const std::string disk = dir.mkdir("disk");
  SmallDisk small(disk);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << small.error();

  const std::string skill = copyFixtureSkill("interview", disk + "/interview");
  RunOptions opts;
  opts.cwd = dir.path();
  opts.env = {{"PYTHONPATH", pythonSDKPath()}};
  const Outcome started = runZskill({"run", skill}, opts);
  ASSERT_EQ(started.status, 0) << started.err;
  const std::string id = runIDIn(started.out);
  const std::string log = skill + "/.zelvo/runs/" + id + ".jsonl";
  const std::string before = readAll(log);
  ASSERT_NE(before, "");

  ASSERT_EQ(small.fill(disk + "/filler"), ENOSPC);
  // Answers longer than a page: the room left in the log's last page takes the start of the line, the rest finds
  // no room.
  for (std::size_t size : {5000, 9000, 5000}) {
    SCOPED_TRACE(size);
    const Outcome r = runZskill({"respond", id, "--skill", skill, "--value", std::string(size, 'a')}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("zskill: write " + log + ": ")) << r.err;
    const std::string now = readAll(log);
    EXPECT_TRUE(now == before) << "the log of " << before.size() << " bytes now has " << now.size();
  }

  fs::remove(disk + "/filler");
  const Outcome r = runZskill({"respond", id, "--skill", skill, "--value", "x"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"kind\": \"agent_task\""), std::string::npos) << r.out;
  EXPECT_TRUE(readAll(log).starts_with(before));
}

}  // namespace
}  // namespace zskill::clitest
