// A list that grows in chunks which stay where they were made: appending never moves an
// element already in it, so a long list is not moved again and again as it grows, and a
// reference to an element holds while the list grows or is itself moved. Each chunk holds
// twice as many elements as the one before, so the chunks made stay within twice what the
// elements need (beside the first one's size, which the caller may choose ahead).
#pragma once

#include <bit>
#include <cstddef>
#include <compare>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelta_util {

template <typename T>
class StableList {
 public:
  StableList() = default;
  StableList(StableList&&) noexcept = default;
  StableList& operator=(StableList&&) noexcept = default;
  StableList(const StableList&) = delete;
  StableList& operator=(const StableList&) = delete;

  // The first chunk's size, before anything is in the list (rounded up to a power of two).
  void reserve(std::size_t first) {
    if (!chunks_.empty()) return;
    first_ = std::bit_ceil(first < 1 ? std::size_t{1} : first);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (chunks_.empty() || chunks_.back().size() == (first_ << (chunks_.size() - 1))) {
      std::vector<T> chunk;
      chunk.reserve(first_ << chunks_.size());
      chunks_.push_back(std::move(chunk));  // moves the chunk's header, never its elements
    }
    ++size_;
    return chunks_.back().emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T value) { emplace_back(std::move(value)); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    chunks_.clear();
    size_ = 0;
  }

  friend bool operator==(const StableList& a, const StableList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!(a[i] == b[i])) return false;
    return true;
  }

  T& operator[](std::size_t i) { return at_index(i); }
  const T& operator[](std::size_t i) const { return const_cast<StableList&>(*this).at_index(i); }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using List = std::conditional_t<Const, const StableList, StableList>;

    Iterator() = default;
    Iterator(List* list, std::size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[i_ + n]; }
    Iterator& operator++() { return ++i_, *this; }
    Iterator operator++(int) { auto o = *this; ++i_; return o; }
    Iterator& operator--() { return --i_, *this; }
    Iterator operator--(int) { auto o = *this; --i_; return o; }
    Iterator& operator+=(difference_type n) { return i_ += n, *this; }
    Iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend Iterator operator+(Iterator a, difference_type n) { return a += n; }
    friend Iterator operator+(difference_type n, Iterator a) { return a += n; }
    friend Iterator operator-(Iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.i_ <=> b.i_; }

   private:
    List* list_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 private:
  // Chunk k holds first_ << k elements and starts at first_ * (2^k - 1).
  T& at_index(std::size_t i) {
    const std::size_t k = static_cast<std::size_t>(std::bit_width(i / first_ + 1)) - 1;
    return chunks_[k][i - first_ * ((std::size_t{1} << k) - 1)];
  }

  std::vector<std::vector<T>> chunks_;
  std::size_t first_ = 16;
  std::size_t size_ = 0;
};

}  // namespace kelta_util
