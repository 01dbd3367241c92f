// ICrc: a checksum over byte views that can be continued piece by piece.
#pragma once

#include <cstdint>

#include "proto/span/custom_span.h"

class ICrc {
 public:
  // `name` points to static text; it is not copied or owned.
  explicit ICrc(const char* name) : name_(name) {}
  virtual ~ICrc() = default;

  const char* name() const { return name_; }

  // Prepares a new checksum run; callers call it before each run.
  virtual void reset() = 0;
  // Checksum of the bytes of `data`.
  virtual uint32_t calc(CustomSpan<unsigned char> data) = 0;
  // Checksum of the bytes whose checksum is `previous` followed by `data`;
  // append(0, x) equals calc(x).
  virtual uint32_t append(uint32_t previous, CustomSpan<unsigned char> data) = 0;

 private:
  const char* name_;
};
