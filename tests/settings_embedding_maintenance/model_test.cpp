// Random command sequences against a small reference model of the maintenance
// authority and the open store; every answer and the open store are compared
// after each step.
#include <map>
#include <random>

#include "fixture.hpp"

namespace sv::settings_embedding_maintenance::testing {
namespace {

// None stands for no bound path as well as for no open store.
enum class Vault { None, A, B };

// What the model remembers of one started runtime. The defaults are the state right after a start:
// generation 0, nothing bound, no ticket and not marked.
struct ModelAuth {
  std::string epoch;
  uint64_t gen = 0;
  std::optional<std::string> vault_id;
  Vault bound = Vault::None;
  std::optional<std::string> ticket;
  bool unavailable = false;
  enum { Unbound, Awaiting, Ready } phase = Unbound;
};
struct Model {
  using Auth = ModelAuth;
  std::optional<Auth> auth;
  // Kept outside the authority because starts, rebinds and marks leave the open store alone.
  Vault store = Vault::None;

  // Needs a started authority. Until a finish sets the id, the empty optional equals no string, so
  // no token matches.
  bool match(const Token& t) const {
    return !auth->unavailable && t.runtime_epoch == auth->epoch && t.expected_context_generation == auth->gen &&
           auth->vault_id == t.expected_vault_id;
  }
  // A missing authority is answered before anything in the token is looked at.
  std::string status(const Token& t) const {
    if (!auth) return std::string(kUnavailable);
    return match(t) ? "ok" : std::string(kStale);
  }
  // The rule for commands that use the store: a good token, the Ready phase, and both the store
  // and the file in the bound Vault. A command without a file passes the bound Vault as
  // file_vault, which makes that part hold.
  std::string token_op(const Token& t, Vault file_vault) const {
    auto s = status(t);
    if (s != "ok") return s;
    if (auth->phase != Auth::Ready || auth->bound == Vault::None) return std::string(kStale);
    if (store != auth->bound || file_vault != auth->bound) return std::string(kStale);
    return "ok";
  }
};

class ModelTest : public AuthorityTest {
 protected:
  std::string path_of(Vault v, int variant) const {
    const std::string& root = v == Vault::A ? va_ : vb_;
    // The three spellings name the same folder, so the choice must not change an answer. Callers
    // pass A or B; None would come out as B.
    return variant == 0 ? root : variant == 1 ? root + "/" : root + "//.";
  }
};

TEST_F(ModelTest, RandomSequencesAgreeWithTheModel) {
  const std::string epochs[] = {kEpoch, kEpoch2, "not-a-uuid"};
  const std::string ids[] = {"id-a", "id-b"};
  // Twelve seeds of 300 steps each. The seed is in the trace, so a failing sequence can be found
  // and run again.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    Model m;
    // Each seed starts from nothing: no authority, no open store and, after the folder is removed,
    // no stored records.
    auth_.authority.reset();
    emb_.store.reset();
    (void)platform::remove_tree(env, tmp_ + "/data");
    // A Vault that was not written yet reads as false, which fits an empty store. Entries outlast
    // a reopen because the records stay on disk.
    std::map<Vault, bool> has_vector;  // the model of each store's one file
    // Later steps do not clear it, so tickets already used or dropped by a rebind are offered
    // again and must be refused.
    std::optional<std::string> pending;  // a ticket answered by open_check and not yet committed
    auto gen_near = [&] {
      uint64_t g = m.auth ? m.auth->gen : 0;
      int d = pick(3) - 1;
      // At generation 0 a step down stays at 0. Otherwise adding the converted -1 wraps to one
      // less: 3 gives 2.
      return d < 0 && g == 0 ? g : g + static_cast<uint64_t>(d);
    };
    // Mostly the current context, so that the success paths are walked too.
    auto any_token = [&] {
      // One time in four, or when nothing has started, the token is put together without regard to
      // the current context.
      if (!m.auth || pick(4) == 0) return token(epochs[pick(2)], ids[pick(2)], gen_near());
      // Before a finish there is no id to copy, so either one is picked, and the next finish will
      // adopt it.
      return token(m.auth->epoch, m.auth->vault_id && pick(5) != 0 ? *m.auth->vault_id : ids[pick(2)],
                   pick(5) != 0 ? m.auth->gen : gen_near());
    };
    auto an_epoch = [&] { return m.auth && pick(3) != 0 ? m.auth->epoch : epochs[pick(2)]; };
    auto vault = [&] { return pick(2) == 0 ? Vault::A : Vault::B; };
    // Returns `v` three times in four, or a random Vault when there is none, so the result is A or
    // B.
    auto mostly = [&](Vault v) { return v != Vault::None && pick(4) != 0 ? v : vault(); };
    auto bound = [&] { return m.auth ? m.auth->bound : Vault::None; };

    for (int step = 0; step < 300; ++step) {
      std::string want, got, what;
      // Starts and marks are rarer than the rest, or few contexts would live long.
      int action = pick(40);
      // Of 40 values one starts, one marks, two begin and four finish. The other 32 spread over
      // actions 4 to 10: value 8 gives 4, 14 gives 10, and 15 gives 4 again.
      action = action < 1 ? 0 : action < 2 ? 3 : action < 4 ? 1 : action < 8 ? 2 : 4 + (action - 8) % 7;
      switch (action) {
        case 0: {
          const std::string& e = epochs[pick(3)];
          what = "start " + e;
          want = parses_as_uuid(e) ? "ok" : std::string(kUnavailable);
          if (want == "ok") {
            // A start throws away the whole old authority, with its mark, bindings and ticket. A
            // refused one leaves the model as it was.
            m.auth.emplace();
            m.auth->epoch = e;
          }
          got = code(maintenance_start_runtime(auth_, e));
          break;
        }
        case 1: {
          const std::string e = an_epoch();
          // Two times in three this is the one acceptable generation; the rest are near misses.
          uint64_t g = m.auth && pick(3) != 0 ? m.auth->gen + 1 : gen_near();
          what = "begin " + e + " " + std::to_string(g);
          if (!m.auth) want = kUnavailable;
          else if (m.auth->unavailable || e != m.auth->epoch || g != m.auth->gen + 1) want = kStale;
          else {
            want = "ok";
            m.auth->gen = g;
            // A begin forgets the id, the path and the ticket, so tokens stay stale until the next
            // finish.
            m.auth->vault_id.reset();
            m.auth->bound = Vault::None;
            m.auth->ticket.reset();
            m.auth->phase = Model::Auth::Unbound;
          }
          got = code(maintenance_begin_rebind(auth_, e, g));
          break;
        }
        case 2: {
          Token t = any_token();
          // Leaning to the Vault already open makes Ready come up often enough for the store
          // commands to be tried.
          Vault v = mostly(m.store);
          what = "finish";
          // match() is not used here because a finish adopts the token's id instead of comparing
          // it.
          if (!m.auth) want = kUnavailable;
          else if (m.auth->unavailable || t.runtime_epoch != m.auth->epoch ||
                   t.expected_context_generation != m.auth->gen) {
            want = kStale;
          } else {
            want = "ok";
            m.auth->vault_id = t.expected_vault_id;
            m.auth->bound = v;
            m.auth->ticket.reset();
            // The phase follows from the store open at this moment; a later plain open does not
            // change it.
            m.auth->phase = m.store == v ? Model::Auth::Ready : Model::Auth::Awaiting;
          }
          got = code(maintenance_finish_rebind(auth_, emb_, t, path_of(v, pick(3))));
          break;
        }
        case 3: {
          const std::string e = an_epoch();
          what = "mark " + e;
          if (m.auth && m.auth->epoch == e) {
            // The mark keeps id and path but drops the ticket. The command has no answer, so a
            // mistake here shows up in the steps that follow.
            m.auth->unavailable = true;
            m.auth->phase = Model::Auth::Unbound;
            m.auth->ticket.reset();
          }
          maintenance_mark_unavailable(auth_, e);
          want = got = "ok";
          break;
        }
        case 4: {
          Vault v = pick(3) == 0 ? Vault::None : vault();
          what = "plain open";
          // Only the store changes in the model: a plain open bypasses the authority.
          m.store = v;
          emb_.store = v == Vault::None ? nullptr : store_for(path_of(v, 0));
          want = got = "ok";
          break;
        }
        case 5: {
          Token t = any_token();
          what = "index status";
          want = m.status(t);
          got = code(maintenance_index_status(auth_, t));
          break;
        }
        case 6: {
          Token t = any_token();
          what = "clear_stat";
          // Without an authority the bound Vault is None, but status() has answered before it is
          // looked at.
          want = m.token_op(t, m.auth ? m.auth->bound : Vault::None);
          got = code(maintenance_clear_stat(auth_, emb_, t));
          break;
        }
        case 7: {
          Token t = any_token();
          Vault v = mostly(bound());
          what = "check_skip";
          want = m.token_op(t, v);
          auto r = maintenance_check_skip(auth_, emb_, t, path_of(v, 0) + "/n.md", "h");
          got = code(r);
          if (r.ok()) {
            // The hash is the same in each step, so the answer depends just on whether the Vault's
            // one file has a record.
            EXPECT_EQ(*r, has_vector[v]) << "step " << step;
          }
          break;
        }
        case 8: {
          Token t = any_token();
          Vault v = mostly(bound());
          what = "upsert";
          want = m.token_op(t, v);
          bool deleted = pick(3) == 0;
          // Changed only when the call should succeed, so a refused upsert that still wrote would
          // show in a later check_skip.
          if (want == "ok") has_vector[v] = !deleted;
          got = code(maintenance_upsert(auth_, emb_, t, record(path_of(v, 0) + "/n.md"), deleted));
          break;
        }
        case 9: {
          Token t = any_token();
          what = "open_check";
          // The check needs no Ready phase and no open store, so a good token is enough.
          want = m.status(t);
          auto r = maintenance_open_check(auth_, emb_, t);
          got = code(r);
          if (want == "ok" && r.ok()) {
            // The ticket's text cannot be predicted, so the model takes it from the real answer. A
            // newer check replaces the older ticket.
            m.auth->ticket = *r;
            m.auth->phase = Model::Auth::Awaiting;
            m.store = Vault::None;
            pending = *r;
          }
          break;
        }
        default: {
          Token t = any_token();
          Vault v = mostly(bound());
          // Without a ticket to offer, or one time in four, a made-up one is sent that must be
          // refused.
          std::string ticket = pending && pick(4) != 0 ? *pending : std::string("forged");
          what = "open_commit";
          want = m.status(t);
          // A good token is not enough: the ticket must be the current one and the new store must
          // serve the bound Vault.
          if (want == "ok" && (!m.auth->ticket || *m.auth->ticket != ticket || m.auth->bound == Vault::None ||
                               m.auth->bound != v)) {
            want = kStale;
          }
          if (want == "ok") {
            m.store = v;
            m.auth->phase = Model::Auth::Ready;
            m.auth->ticket.reset();
          }
          // A new store is handed over even when a refusal is expected, and the check below then
          // shows that it was not kept.
          got = code(maintenance_open_commit(auth_, emb_, t, ticket, store_for(path_of(v, 0))));
          break;
        }
      }
      // Stops at the first difference, because after it the model and the real state would no
      // longer describe the same run.
      ASSERT_EQ(got, want) << "step " << step << ": " << what;
      // The real store is read from its root path. Stores here are made for A or B, so one that is
      // not A must be B.
      Vault real = !emb_.store                                ? Vault::None
                   : paths_equal(emb_.store->vault_root(), va_) ? Vault::A
                                                                : Vault::B;
      ASSERT_EQ(real, m.store) << "step " << step << ": " << what;
    }
  }
}

}  // namespace
}  // namespace sv::settings_embedding_maintenance::testing
