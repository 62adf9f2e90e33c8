// File: varnel/base/streamed_body.h
//
// A body that is written in pieces as it is produced, with its exact length known up front, so
// that a large body goes out without ever being held whole.
//
//   class Message final : public StreamedBody {
//     size_t size() const override { return counted_; }
//     void Produce(BodyWriter& writer) override {
//       for (...) { encode into buffer_; if (!writer.Write(buffer_)) return; }
//     }
//   };
//
// Produce may be called more than once (a transport sends a request again on a new
// connection) and must write the same bytes each time. A writer that cannot take a piece (its
// connection failed) answers false, and Produce stops there.
//
// Thread contract: Produce is called by one thread at a time; the writer is used only during
// the call.
#pragma once

#include <cstddef>
#include <string_view>

namespace varnel {

// Takes a body's pieces in order.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Takes `piece`, which is only read during the call; false when no more can be taken.
  virtual bool Write(std::string_view piece) = 0;
};

class StreamedBody {
 public:
  virtual ~StreamedBody() = default;
  // The exact number of bytes Produce writes.
  [[nodiscard]] virtual size_t size() const = 0;
  // Writes the whole body from its start to `writer`, in pieces, stopping as soon as the writer
  // answers false.
  virtual void Produce(BodyWriter& writer) = 0;
};

// A body over bytes the caller keeps alive, written as one piece.
class StringBody final : public StreamedBody {
 public:
  explicit StringBody(std::string_view bytes) : bytes_(bytes) {}
  [[nodiscard]] size_t size() const override { return bytes_.size(); }
  void Produce(BodyWriter& writer) override {
    if (!bytes_.empty()) writer.Write(bytes_);
  }

 private:
  std::string_view bytes_;
};

}  // namespace varnel
