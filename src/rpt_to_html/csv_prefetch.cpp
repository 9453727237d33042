/*
 * A worker thread parses records into a ring of batches while the caller views them one at a time.
 * Run fills slot seq % kBatches and publishes it by raising filled_; Next reads the current batch
 * and, when that is used up, has TakeNextBatch wait for another and release the old slot by
 * raising taken_. Batch contents are accessed without mutex_, because these two counters settle
 * which side may touch a slot.
 */
#include "rpt_to_html/csv_prefetch.h"

namespace rpt_to_html {

using Status = CsvReader::Status;

// thread_ is declared last, so the other members are ready when Run starts.
CsvPrefetch::CsvPrefetch(CsvReader& reader) : reader_(reader), thread_([this] { Run(); }) {}

// The worker looks at stop_ only between batches, so the join may wait for one being filled.
CsvPrefetch::~CsvPrefetch() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void CsvPrefetch::Run() {
  for (std::size_t seq = 0;; ++seq) {
    {
      // With taken_ at 0, batches 0 to 3 may be filled; batch 4 reuses slot 0 and waits until
      // taken_ is 1.
      std::unique_lock lock(mutex_);
      // The slot is free once the reading side is done with the batch that
      // used it last.
      changed_.wait(lock, [&] { return stop_ || seq - taken_ < kBatches; });
      if (stop_) return;
    }
    bool more = Fill(batches_[seq % kBatches]);
    {
      std::lock_guard lock(mutex_);
      filled_ = seq + 1;
    }
    changed_.notify_all();
    if (!more) return;
  }
}

bool CsvPrefetch::Fill(Batch& batch) {
  batch.text.clear();
  batch.ends.clear();
  batch.starts.clear();
  batch.records = 0;
  batch.last = Status::kRecord;
  // Caught so the reading side can throw it where the reader would have.
  try {
    while (batch.records < kBatchRecords && batch.text.size() < kBatchBytes) {
      Status status = reader_.Read(scratch_);
      if (status != Status::kRecord) {
        batch.last = status;
        if (status == Status::kError) batch.error_text = reader_.LastError()->Text();
        break;
      }
      Add(batch, scratch_);
    }
    batch.text.resize(batch.text.size() + CsvRecord::kPadding);
  } catch (...) {
    // The records may lack their padding: none of them is handed out.
    batch.records = 0;
    batch.failure = std::current_exception();
    batch.last = Status::kError;
  }
  return batch.last == Status::kRecord;
}

void CsvPrefetch::Add(Batch& batch, const CsvRecord& record) {
  std::size_t bytes = record.empty() ? 0 : record.ends()[record.size() - 1];
  batch.starts.push_back(batch.text.size());
  batch.starts.push_back(batch.ends.size());
  batch.text.insert(batch.text.end(), record.text(), record.text() + bytes);
  batch.ends.insert(batch.ends.end(), record.ends(), record.ends() + record.size());
  ++batch.records;
}

bool CsvPrefetch::TakeNextBatch() {
  bool started = current_ != kNone;
  // No batch follows one that ended the data, so waiting for another would never return.
  if (started && batches_[current_ % kBatches].last != Status::kRecord) {
    ended_ = &batches_[current_ % kBatches];
    return false;
  }
  std::size_t want = started ? current_ + 1 : 0;
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return filled_ > want; });
  }
  Batch& next = batches_[want % kBatches];
  if (next.records == 0) {
    // Nothing more: the current batch keeps the last record good.
    ended_ = &next;
    return false;
  }
  if (started) {
    {
      std::lock_guard lock(mutex_);
      // Views into the old batch go bad from here on, as the worker may refill its slot.
      taken_ = want;
    }
    changed_.notify_all();
  }
  current_ = want;
  next_record_ = 0;
  return true;
}

Status CsvPrefetch::Next(PrefetchedRecord& record) {
  bool have = current_ != kNone && next_record_ < batches_[current_ % kBatches].records;
  if (!have && !TakeNextBatch()) {
    if (ended_->failure) std::rethrow_exception(ended_->failure);
    error_text_ = ended_->error_text;
    return ended_->last;
  }
  const Batch& batch = batches_[current_ % kBatches];
  std::size_t text_at = batch.starts[2 * next_record_];
  std::size_t ends_at = batch.starts[2 * next_record_ + 1];
  // With three fields per record, record 1 has its ends from starts[3] = 3 up to starts[5] = 6.
  std::size_t ends_to =
      next_record_ + 1 < batch.records ? batch.starts[2 * next_record_ + 3] : batch.ends.size();
  record = {batch.text.data() + text_at, batch.ends.data() + ends_at, ends_to - ends_at};
  ++next_record_;
  return Status::kRecord;
}

}  // namespace rpt_to_html
