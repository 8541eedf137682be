/*
 * Hands documents from one writer to worker threads and back in submission order. The writer's
 * containers own each item as it moves from staged_ to flight_ to spare_ for reuse, while queue_
 * only lends bare pointers to the workers. m_ guards queue_, closing_ and the results a worker
 * posts. For each document the writer calls next, submit, oldest and release_oldest in that order.
 */
#include "search/prepare_pool.hpp"

#include <zstd.h>

#include <algorithm>

#include "search/documents.hpp"

namespace sv::search {

PreparePool::PreparePool(size_t workers, bool count) : count_(count) {
  for (size_t i = 0; i < std::max<size_t>(workers, 1); ++i) threads_.emplace_back([this] { run(); });
}

PreparePool::~PreparePool() {
  {
    std::lock_guard<std::mutex> lock(m_);
    closing_ = true;
  }
  work_.notify_all();
  // A worker in the middle of a document finishes it first; joining here keeps the items alive
  // until no worker points at them.
  for (auto& t : threads_) t.join();
}

size_t PreparePool::default_workers() { return 1; }

PreparedDocument& PreparePool::next() {
  if (!staged_) {
    if (spare_.empty()) {
      staged_ = std::make_unique<Item>();
    } else {
      staged_ = std::move(spare_.back());
      spare_.pop_back();
    }
    staged_->doc.doc.tags.clear();
    staged_->doc.doc.title.clear();
  }
  return staged_->doc;
}

void PreparePool::submit(bool derive) {
  Item* item = staged_.get();
  item->derive = derive;
  item->ready = false;
  item->error.clear();
  flight_bytes_ += item->doc.doc.content.size();
  flight_.push_back(std::move(staged_));
  {
    std::lock_guard<std::mutex> lock(m_);
    queue_.push_back(item);
  }
  work_.notify_one();
}

PreparedDocument* PreparePool::oldest(std::string& error) {
  // Something must be in flight, since front() is not checked. With several workers a later
  // document may finish first, so the wait is on this item's own flag. After a failure the item
  // stays at the front until release_oldest.
  Item* item = flight_.front().get();
  std::unique_lock<std::mutex> lock(m_);
  done_.wait(lock, [&] { return item->ready; });
  if (!item->error.empty()) {
    error = item->error;
    return nullptr;
  }
  return &item->doc;
}

void PreparePool::release_oldest() {
  flight_bytes_ -= flight_.front()->doc.doc.content.size();
  spare_.push_back(std::move(flight_.front()));
  flight_.pop_front();
}

void PreparePool::run() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  std::unique_lock<std::mutex> lock(m_);
  for (;;) {
    work_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (closing_) break;
    Item* item = queue_.front();
    queue_.pop_front();
    // Preparation runs unlocked so that submit and the other workers can go on; until ready is set
    // the item is this worker's alone.
    lock.unlock();
    std::string error;
    if (cctx == nullptr) {
      error = "out of memory";
    } else {
      Document& d = item->doc.doc;
      if (item->derive) {
        d.tags = extract_search_tags(d.content);
        d.title = extract_front_matter_title(d.content);
      }
      if (auto r = prepare_document(item->doc, cctx, count_); !r) error = r.error();
    }
    lock.lock();
    item->error = std::move(error);
    item->ready = true;
    done_.notify_all();
  }
  lock.unlock();
  ZSTD_freeCCtx(cctx);
}

}  // namespace sv::search
