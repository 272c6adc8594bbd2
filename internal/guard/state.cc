#include "internal/guard/state.h"

#include <algorithm>
#include <mutex>

#include "internal/runlog/events.h"

namespace zskill::guard {

namespace {

using json::field;

// The members the fold reads; everything else in the data is ignored.
struct OpenedView {
  std::string RunID;
  static const json::Fields<OpenedView>& jsonFields() {
    static const json::Fields<OpenedView> f{field("run_id", &OpenedView::RunID)};
    return f;
  }
};

struct StartedView {
  std::string RunID;
  protocol::SkillRef Skill;
  std::string SourceDigestProfile;
  static const json::Fields<StartedView>& jsonFields() {
    static const json::Fields<StartedView> f{field("run_id", &StartedView::RunID),
                                             field("skill", &StartedView::Skill),
                                             field("source_digest_profile", &StartedView::SourceDigestProfile)};
    return f;
  }
};

struct MigratedView {
  std::string To;
  static const json::Fields<MigratedView>& jsonFields() {
    static const json::Fields<MigratedView> f{field("to", &MigratedView::To)};
    return f;
  }
};

struct CompletedView {
  std::int64_t Sequence = 0;
  std::string RequestID;
  std::string ResultDigest;
  static const json::Fields<CompletedView>& jsonFields() {
    static const json::Fields<CompletedView> f{field("sequence", &CompletedView::Sequence),
                                               field("request_id", &CompletedView::RequestID),
                                               field("result_digest", &CompletedView::ResultDigest)};
    return f;
  }
};

// Folds one event into st.
Status fold(RunState& st, const runlog::Event& ev) {
  const std::string& t = ev.Type;
  if (t == runlog::EventRunOpened) {
    OpenedView d;
    if (auto r = ev.Decode(d); !r) return fail(r.error());
    st.RunID = d.RunID;
  } else if (t == runlog::EventRunStarted) {
    StartedView d;
    if (auto r = ev.Decode(d); !r) return fail(r.error());
    st.RunID = d.RunID;
    st.Skill = d.Skill;
    st.BoundDigest = d.Skill.Digest;
    st.SourceDigestProfile = d.SourceDigestProfile;
  } else if (t == runlog::EventDigestMigrated) {
    MigratedView d;
    if (auto r = ev.Decode(d); !r) return fail(r.error());
    st.BoundDigest = d.To;
    st.Skill.Digest = d.To;
  } else if (t == runlog::EventOperationRequested) {
    protocol::RequestEnvelope env;
    if (auto r = ev.Decode(env); !r) return fail(r.error());
    st.Pending = std::move(env);
  } else if (t == runlog::EventOperationCompleted) {
    CompletedView d;
    if (auto r = ev.Decode(d); !r) return fail(r.error());
    st.Completed[d.Sequence] = d.ResultDigest;
    st.CompletedRequest[d.Sequence] = d.RequestID;
    if (st.Pending && st.Pending->Sequence == d.Sequence) st.Pending.reset();
  } else if (t == runlog::EventRunCompleted || t == runlog::EventRunBlocked || t == runlog::EventRunRefused) {
    st.Closed = true;
  } else if (t == runlog::EventRunInitializationFailed) {
    st.InitializationFailed = true;
    st.Closed = true;
  } else if (t == runlog::EventRequirementFailed) {
    st.ReqFailed = true;
  }
  // requirement.passed, execution.failed, replay.diverged, response.rejected and unknown types change nothing.
  return {};
}

// The events folded last in this process and the state they gave. A fold is a function of the events alone, so a
// log whose events begin with exactly these goes on from that state with the events after them.
struct Folded {
  std::vector<runlog::Event> events;
  RunState state;
};
std::mutex foldedMu;
Folded& folded = *new Folded;  // never destroyed: the process ends without freeing it

}  // namespace

Result<RunState> Reconstruct(const runlog::Log& log) {
  const std::vector<runlog::Event>& events = log.Events();
  std::lock_guard lock(foldedMu);
  const std::size_t n = folded.events.size();
  if (n > events.size() || !std::equal(folded.events.begin(), folded.events.end(), events.begin())) folded = Folded{};
  for (std::size_t i = folded.events.size(); i < events.size(); ++i) {
    if (auto r = fold(folded.state, events[i]); !r) {
      folded = Folded{};
      return fail(r.error());
    }
    folded.events.push_back(events[i]);
  }
  return folded.state;
}

}  // namespace zskill::guard
