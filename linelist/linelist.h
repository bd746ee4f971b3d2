// Lists of text lines in which message text travels, and their reflow into
// the 255-character pieces that become the text blocks of msgtxt.bbs.
#ifndef KIVRAN_LINELIST_LINELIST_H_
#define KIVRAN_LINELIST_LINELIST_H_

#include <cstdint>
#include <string_view>

namespace kivran {

struct LineNode {
  LineNode* Next = nullptr;
  LineNode* Prev = nullptr;  // set on append; nothing walks back but tests
  // The text in storage of its own length: a length byte, then the
  // characters (never the 255-character maximum).
  std::uint8_t* Text = nullptr;

  std::string_view TextView() const;
};

// A doubly linked list of strings in the order they were added. The list owns
// its nodes: FreeLineList releases them, and so does the end of the list's
// life, however its scope is left, so no caller needs a guard of its own and
// a list freed early is not freed again. A list moves but is never copied.
struct LineList {
  LineNode* Head = nullptr;
  LineNode* Tail = nullptr;

  LineList() = default;
  ~LineList();
  LineList(const LineList&) = delete;
  LineList& operator=(const LineList&) = delete;
  // The moved-from list is left empty.
  LineList(LineList&& other) noexcept;
  LineList& operator=(LineList&& other) noexcept;
};

// Head and Tail := null; frees nothing (on a list that holds nodes, they are
// lost: call it on a new or freed list).
void InitLineList(LineList& list);
// Appends a copy of `s` (cut to 255 characters) at the tail.
void AddLine(LineList& list, std::string_view s);
// Number of nodes, counted from Head along Next.
std::uint16_t LineCount(const LineList& list);
// Frees every node and its text, then InitLineList.
void FreeLineList(LineList& list);
// Fills `dst` (expected empty; nothing it held is freed) with the text of
// `src` joined without separators and cut into pieces of 255 characters, the
// last one holding the rest. No piece is empty. `src` is not changed.
void ReflowToBlocks(const LineList& src, LineList& dst);

}  // namespace kivran

#endif  // KIVRAN_LINELIST_LINELIST_H_
