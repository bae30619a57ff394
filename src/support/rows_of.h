// An array read by a row number that starts at `origin`: row `origin` is
// data[0] (a chunk's scratch read by the batch's rows, say). A row's
// address is found by integer arithmetic, so that no pointer is formed
// before the array (which would be undefined), while a loop still reaches
// each row with one addition, as it would through a pointer moved back by
// `origin`.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnvel {

template <typename T>
class RowsOf {
 public:
  RowsOf() = default;
  RowsOf(T* data, int64_t origin)
      : data_(data),
        origin_(origin),
        base_(reinterpret_cast<uintptr_t>(data) - static_cast<uintptr_t>(origin) * sizeof(T)) {}

  T& operator[](int64_t row) const {
    return *reinterpret_cast<T*>(base_ + static_cast<uintptr_t>(row) * sizeof(T));
  }
  // Row `row`'s element as a pointer (a row of the array: origin or after).
  T* at(int64_t row) const { return data_ + (row - origin_); }
  T* data() const { return data_; }
  int64_t origin() const { return origin_; }

 private:
  T* data_ = nullptr;
  int64_t origin_ = 0;
  uintptr_t base_ = 0;
};

}  // namespace tarnvel
