#pragma once
// A text the client may change while it runs and the hand-over reads after
// a crash. The reader may run while a writer is suspended in the middle of
// an update (the crash suspended it), so it can neither wait for the writer
// nor take its lock: the writer fills the slot that is not published and
// then publishes it, and every slot carries a sequence number that is odd
// while the slot is written, so a reader that raced two updates notices it
// and reads again.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nimbrel {

template <size_t N>
class CrashTextSlots {
 public:
  // Writers must not overlap each other (the caller serialises them).
  // Returns false when the text had to be cut to N - 1 units.
  bool Write(const wchar_t* text) {
    const unsigned target = 1u - m_published.load(std::memory_order_relaxed);
    Slot& slot = m_slots[target];
    slot.sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
    std::atomic_thread_fence(std::memory_order_release);
    size_t i = 0;
    for (; text != nullptr && text[i] != L'\0' && i < N - 1; ++i)
      slot.text[i].store(text[i], std::memory_order_relaxed);
    slot.text[i].store(L'\0', std::memory_order_relaxed);
    const bool whole = text == nullptr || text[i] == L'\0';
    slot.sequence.fetch_add(1, std::memory_order_release);  // even: complete
    m_published.store(target, std::memory_order_release);
    return whole;
  }

  // Copies the published text into `out` (N units, always terminated).
  // Never blocks; after many torn attempts in a row (a writer updating
  // without pause) the last attempt is kept. Returns false in that case.
  bool Read(wchar_t (&out)[N]) const {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const Slot& slot = m_slots[m_published.load(std::memory_order_acquire)];
      const uint32_t before = slot.sequence.load(std::memory_order_acquire);
      if ((before & 1u) != 0) continue;
      CopyOut(slot, out);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (slot.sequence.load(std::memory_order_relaxed) == before) return true;
    }
    CopyOut(m_slots[m_published.load(std::memory_order_acquire)], out);
    return false;
  }

 private:
  static constexpr int kAttempts = 64;
  struct Slot {
    std::atomic<uint32_t> sequence{0};
    std::atomic<wchar_t> text[N] = {};
  };

  static void CopyOut(const Slot& slot, wchar_t (&out)[N]) {
    size_t i = 0;
    for (; i < N - 1; ++i) {
      out[i] = slot.text[i].load(std::memory_order_relaxed);
      if (out[i] == L'\0') return;
    }
    out[i] = L'\0';
  }

  Slot m_slots[2];
  std::atomic<unsigned> m_published{0};
};

}  // namespace nimbrel
