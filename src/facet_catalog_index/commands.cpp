/*
 * Binds the catalogue command names to the catalogue operations and decides on which thread each
 * one runs. A body copies its arguments into a closure and posts it through on_catalog_thread to
 * the queue held in FacetCatalogIndexState; the closure later answers through the call's
 * responder. Cancel, and an abort that the scan decides, are answered directly in the body. The
 * complete scan goes to the blocking pool instead, between registering and unregistering its
 * control.
 */
#include "facet_catalog_index/commands.hpp"

#include <exception>

#include "facet_catalog_index/catalog.hpp"
#include "platform/log.hpp"

namespace sv::facet_catalog_index {

using dispatch::Invocation;
using dispatch::Reply;
using dispatch::Responder;

// At most one runner exists at a time, tracked by running_ under mu_. If jobs A and B are posted
// in quick succession, A starts the runner and B is only appended, to be picked up by that same
// runner after A.
bool CatalogThread::post(runtime::Runtime& rt, std::function<void()> job) {
  {
    std::lock_guard<std::mutex> g(mu_);
    jobs_.push_back(std::move(job));
    if (running_) return true;
    running_ = true;
  }
  // Called with mu_ released, since run_queue takes it itself. The runner holds a bare `this`, so
  // the CatalogThread must outlive it.
  if (rt.blocking().post([this] { run_queue(); })) return true;
  std::lock_guard<std::mutex> g(mu_);
  jobs_.clear();
  // Lets a later post try the pool again instead of queueing behind a runner that never started.
  running_ = false;
  return false;
}

void CatalogThread::run_queue() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The empty check and the reset of running_ share one critical section. A concurrent post
      // therefore either adds its job before the check, and it is run here, or sees running_ false
      // and starts a new runner.
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without mu_, so other threads can post during long file work and a job may post
    // another. A job must not throw: that would skip the reset of running_, and later jobs would
    // wait with no runner.
    job();
  }
}

namespace {

template <class T>
Reply reply_of(const CatalogResult<T>& r) {
  if (!r) return Reply::error_text(code_text(r.error()));
  return Reply::of(*r);
}

Reply io_error() { return Reply::error_text(code_text(CatalogCode::Io)); }

// Runs `job` on the catalogue thread and answers the call from there.
Reply on_catalog_thread(Invocation& inv, std::function<Reply()> job) {
  // The closure takes copies of the responder and the name, not `inv`, because it runs after the
  // command body has returned.
  auto state = inv.state<FacetCatalogIndexState>();
  Responder responder = inv.responder();
  std::string name(inv.name());
  state->thread.post(inv.runtime(), [job = std::move(job), responder, name] {
    try {
      responder.reply(job());
    } catch (const std::exception& e) {
      // The exception's text goes to the log alone; the caller gets the plain Io code, like any
      // other catalogue error.
      platform::log_line("FacetCatalog", name + " failed: " + e.what());
      responder.reply(Reply::error_text(code_text(CatalogCode::Io)));
    }
  });
  return Reply::later();
}

}  // namespace

void register_facet_catalog_index_commands(dispatch::Bodies& b) {
  using Ops = std::vector<CheckpointOperation>;
  using Deltas = std::vector<DeltaOperation>;

  // The data folder is resolved before queueing, so a failure there answers Io at once. The
  // closure owns copies of the texts but only a pointer to the Env, which must still exist when
  // the job runs.
  b.add("facet_catalog_index_open", [](Invocation& inv, const std::string& auth, const std::string& epoch, CatalogAccess access) {
          auto data = inv.app().app_data_dir();
          if (!data) return io_error();
          auto state = inv.state<FacetCatalogIndexState>();
          auto authorities = inv.state<FacetVaultAuthorityState>();
          return on_catalog_thread(inv, [e = &inv.env(), state, authorities, dir = *data, auth, epoch, access] {
            return reply_of(open_catalog_session(*e, dir, *state, *authorities, auth, epoch, access));
          });
        });

  b.add("facet_catalog_index_read_batch", [](Invocation& inv, const std::string& id, const std::string& cursor) {
          auto state = inv.state<FacetCatalogIndexState>();
          return on_catalog_thread(inv, [state, id, cursor] { return reply_of(read_catalog_batch(*state, id, cursor)); });
        });

  b.add("facet_catalog_index_checkpoint", [](Invocation& inv, const std::string& id, const Ops& ops) {
          auto state = inv.state<FacetCatalogIndexState>();
          return on_catalog_thread(inv, [e = &inv.env(), state, id, ops] {
            return reply_of(checkpoint_catalog_session(*e, *state, id, ops));
          });
        });

  b.add("facet_catalog_index_commit_delta", [](Invocation& inv, const std::string& auth, const std::string& epoch, const Deltas& ops) {
          auto data = inv.app().app_data_dir();
          if (!data) return io_error();
          auto state = inv.state<FacetCatalogIndexState>();
          auto authorities = inv.state<FacetVaultAuthorityState>();
          return on_catalog_thread(inv, [e = &inv.env(), state, authorities, dir = *data, auth, epoch, ops] {
            return reply_of(commit_catalog_delta(*e, dir, *state, *authorities, auth, epoch, ops));
          });
        });

  b.add("facet_catalog_index_compact", [](Invocation& inv, const std::string& id) {
    auto state = inv.state<FacetCatalogIndexState>();
    return on_catalog_thread(inv, [e = &inv.env(), state, id] { return reply_of(compact_catalog(*e, *state, id)); });
  });

  b.add("facet_catalog_index_collect_garbage", [](Invocation& inv, const std::string& id, uint64_t max) {
          auto state = inv.state<FacetCatalogIndexState>();
          return on_catalog_thread(inv, [e = &inv.env(), state, id, max] {
            return reply_of(collect_catalog_garbage(*e, *state, id, max));
          });
        });

  b.add("facet_catalog_index_abort", [](Invocation& inv, const std::string& id) {
    // Runs before anything is queued, so a scan can be cancelled even while queued jobs wait for
    // the state lock it holds. Only when the scan gives no answer does the session removal join
    // the queue.
    if (auto decided = abort_cancel_scan(*inv.state<FacetCatalogCompleteState>(), id)) return Reply::of(*decided);
    auto state = inv.state<FacetCatalogIndexState>();
    return on_catalog_thread(inv, [e = &inv.env(), state, id] { return reply_of(abort_remove_session(*e, *state, id)); });
  });

  b.add("facet_catalog_index_cancel_complete_scan", [](Invocation& inv, const std::string& id) {
    return Reply::of(cancel_complete_scan(*inv.state<FacetCatalogCompleteState>(), id));
  });

  b.add("facet_catalog_local_state_clear", [](Invocation& inv, const std::string& auth) {
    auto data = inv.app().app_data_dir();
    if (!data) return io_error();
    auto state = inv.state<FacetCatalogIndexState>();
    auto authorities = inv.state<FacetVaultAuthorityState>();
    return on_catalog_thread(inv, [e = &inv.env(), state, authorities, dir = *data, auth] {
      return reply_of(clear_catalog_local_state(*e, dir, *state, *authorities, auth));
    });
  });

  b.add("facet_catalog_index_complete_scan_cancellable", [](Invocation& inv, const std::string& id) {
    auto state = inv.state<FacetCatalogIndexState>();
    auto complete = inv.state<FacetCatalogCompleteState>();
    // Registered before the work is handed to the pool, so a cancel arriving before the scan
    // starts already finds the control.
    auto control = register_complete_scan(*complete, id);
    return inv.blocking_then([e = &inv.env(), state, control, id] { return run_complete_scan(*e, *state, *control, id); },
                             [complete, control, id](auto r) -> Reply {
                               // Comes before the error check, so the entry is removed on failure
                               // too. Passing `control` keeps a newer registration of the same
                               // session in place.
                               unregister_complete_scan(*complete, id, control);
                               // Two results are nested here: the outer one fails when the
                               // blocking call itself did, the inner one carries the scan's own
                               // code or value.
                               if (!r) return std::move(r).error();
                               return reply_of(*r);
                             });
  });
}

}  // namespace sv::facet_catalog_index
