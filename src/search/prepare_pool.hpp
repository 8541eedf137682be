// Worker threads that prepare a build's documents (prepare_document: tags and
// title, the compressed text, the tokens cut for FTS5 and counted for the
// postings store) while the writer inserts the ones before them. The writer
// fills and submits documents in walk order and takes them back, prepared, in
// the same order; only the writer's thread calls the pool. Owned by one build.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "search/index_writer.hpp"

namespace sv::search {

class PreparePool {
 public:
  // `count`: count each document's terms for the postings store too.
  PreparePool(size_t workers, bool count);
  // Stops the workers; documents still waiting are dropped unprepared.
  ~PreparePool();
  PreparePool(const PreparePool&) = delete;
  PreparePool& operator=(const PreparePool&) = delete;

  // One: the writer's own FTS5 work is several times a document's preparation,
  // so one worker keeps ahead of it, and a second only takes a core from it
  // (slower than no worker at all on a busy machine).
  static size_t default_workers();

  // The document to fill next (a spare one, emptied of its last text's tags
  // and title): the same one until it is submitted. `derive`: take tags and
  // title from the content.
  PreparedDocument& next();
  void submit(bool derive);
  size_t in_flight() const { return flight_.size(); }
  size_t in_flight_bytes() const { return flight_bytes_; }
  // Waits until the oldest document in flight is prepared and answers it, or
  // null with `error` set when it could not be.
  PreparedDocument* oldest(std::string& error);
  // The oldest document is written: its place becomes a spare.
  void release_oldest();

 private:
  struct Item {
    PreparedDocument doc;
    bool derive = false;
    bool ready = false;
    std::string error;
  };
  void run();
  bool count_;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<Item*> queue_;  // submitted, not yet taken by a worker
  bool closing_ = false;
  // The writer's side alone:
  std::deque<std::unique_ptr<Item>> flight_;
  std::vector<std::unique_ptr<Item>> spare_;
  std::unique_ptr<Item> staged_;
  size_t flight_bytes_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace sv::search
