#include "linelist/linelist.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "strutil/lenstr.h"

namespace kivran {

std::string_view LineNode::TextView() const {
  if (Text == nullptr) return {};
  // The characters are bytes of the DOS code page; viewing them as char is
  // the aliasing the language allows for any object's bytes.
  return {reinterpret_cast<const char*>(Text + 1), Text[0]};
}

LineList::~LineList() { FreeLineList(*this); }

LineList::LineList(LineList&& other) noexcept
    : Head(std::exchange(other.Head, nullptr)),
      Tail(std::exchange(other.Tail, nullptr)) {}

LineList& LineList::operator=(LineList&& other) noexcept {
  if (this != &other) {
    FreeLineList(*this);
    Head = std::exchange(other.Head, nullptr);
    Tail = std::exchange(other.Tail, nullptr);
  }
  return *this;
}

void InitLineList(LineList& list) {
  list.Head = nullptr;
  list.Tail = nullptr;
}

void AddLine(LineList& list, std::string_view s) {
  const Str255 line(s);
  // The text is held until the node exists, so an exhausted heap at the
  // node leaves nothing behind.
  std::unique_ptr<std::uint8_t[]> text(new std::uint8_t[line.size() + 1]);
  line.ToBytes(std::span<std::uint8_t>(text.get(), line.size() + 1));
  LineNode* node = new LineNode;
  node->Text = text.release();

  if (list.Head == nullptr) {
    list.Head = node;
  } else {
    list.Tail->Next = node;
    node->Prev = list.Tail;
  }
  list.Tail = node;
}

std::uint16_t LineCount(const LineList& list) {
  std::uint16_t count = 0;
  for (const LineNode* node = list.Head; node != nullptr; node = node->Next) {
    ++count;
  }
  return count;
}

void FreeLineList(LineList& list) {
  LineNode* node = list.Head;
  while (node != nullptr) {
    LineNode* next = node->Next;
    delete[] node->Text;
    delete node;
    node = next;
  }
  InitLineList(list);
}

void ReflowToBlocks(const LineList& src, LineList& dst) {
  InitLineList(dst);
  Str255 buf;
  for (const LineNode* node = src.Head; node != nullptr; node = node->Next) {
    for (char c : node->TextView()) {
      if (buf.size() == Str255::kMax) {
        AddLine(dst, buf);
        buf = Str255();
      }
      buf.PushBack(c);
    }
  }
  if (!buf.empty()) AddLine(dst, buf);
}

}  // namespace kivran
