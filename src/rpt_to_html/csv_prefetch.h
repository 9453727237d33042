// Reads the records of a CSV data file on a thread of its own, batches of
// them ahead of the page template, so that reading and writing the page run
// on two cores. The records, their order and every failure are the same as
// CsvReader's own; only the thread differs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpt_to_html/csv_reader.h"

namespace rpt_to_html {

// One record of a batch: its fields end to end from `text`, field i ending
// at ends[i] (counted from `text`); CsvRecord::kPadding readable bytes
// follow each field.
struct PrefetchedRecord {
  const char* text = nullptr;
  const std::size_t* ends = nullptr;
  std::size_t count = 0;
};

class CsvPrefetch {
 public:
  // Starts the thread. `reader` must outlive this object; nothing else may
  // use it until this object is gone.
  explicit CsvPrefetch(CsvReader& reader);
  // Stops the thread, also one still reading, and waits for it.
  ~CsvPrefetch();
  CsvPrefetch(const CsvPrefetch&) = delete;
  CsvPrefetch& operator=(const CsvPrefetch&) = delete;

  // As CsvReader::Read, but the record is only viewed: it stays good until
  // the next call that answers kRecord. A failure of the thread itself
  // (out of memory) is thrown here.
  CsvReader::Status Next(PrefetchedRecord& record);
  // The reader's error after kError.
  const std::string& ErrorText() const { return error_text_; }

 private:
  struct Batch {
    std::vector<char> text;
    std::vector<std::size_t> ends;    // each record's, counted from its start
    std::vector<std::size_t> starts;  // per record: its text, then its ends
    std::size_t records = 0;
    // kRecord while more batches follow; else how the data ended after
    // these records.
    CsvReader::Status last = CsvReader::Status::kRecord;
    std::string error_text;
    std::exception_ptr failure;
  };
  // A few batches: one being written, one being read, some in between.
  static constexpr std::size_t kBatches = 4;
  // Records a batch holds at most: enough that handing a batch over (and
  // waking the other thread) costs little per record, and that the batches
  // ready cover a slow wake-up; few enough to keep the memory small.
  static constexpr std::size_t kBatchRecords = 1024;
  // And bytes of text, past which a batch takes no further record.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  void Run();
  // Fills `batch` from the reader; false once the data has ended.
  bool Fill(Batch& batch);
  void Add(Batch& batch, const CsvRecord& record);
  // Waits for the next batch and makes it the one being read; false at the
  // end of the data (the last record stays good).
  bool TakeNextBatch();

  CsvReader& reader_;
  CsvRecord scratch_;  // the thread's: each record is read here first
  Batch batches_[kBatches];
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t filled_ = 0;  // batches handed over so far
  std::size_t taken_ = 0;   // batches the reader side is done with
  bool stop_ = false;
  // The reading side's own state.
  std::size_t current_ = kNone;  // the number of the batch being read
  std::size_t next_record_ = 0;
  const Batch* ended_ = nullptr;  // the batch that told how the data ended
  std::string error_text_;
  std::thread thread_;
};

}  // namespace rpt_to_html
