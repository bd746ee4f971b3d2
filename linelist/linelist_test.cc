/*
 * Checks the linked list of length-prefixed texts and its reflow into 255-character pieces. Two
 * helpers copy a list into a vector, one following Next from Head and the other Prev from Tail, so
 * a broken link in either direction shows as a wrong vector. The tests build their input through
 * AddLine and leave the last cleanup to the lists' own destructors.
 */
#include "linelist/linelist.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace kivran {
namespace {

std::vector<std::string> Forward(const LineList& list) {
  std::vector<std::string> texts;
  for (const LineNode* n = list.Head; n != nullptr; n = n->Next) {
    texts.emplace_back(n->TextView());
  }
  return texts;
}

// Starting at Tail also catches a Tail left behind on an older node.
std::vector<std::string> Backward(const LineList& list) {
  std::vector<std::string> texts;
  for (const LineNode* n = list.Tail; n != nullptr; n = n->Prev) {
    texts.emplace_back(n->TextView());
  }
  return texts;
}

TEST(LineListTest, KeepsOrderBothWays) {
  LineList l;
  AddLine(l, "one");
  // An empty text still gets a node, with a length byte of 0, so the count below is 3 and not 2.
  AddLine(l, "");
  AddLine(l, "three");
  EXPECT_EQ(LineCount(l), 3);
  EXPECT_EQ(Forward(l), (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(Backward(l), (std::vector<std::string>{"three", "", "one"}));
  EXPECT_EQ(l.Head->Prev, nullptr);
  EXPECT_EQ(l.Tail->Next, nullptr);
  // The text is stored with its own length byte in front.
  EXPECT_EQ(l.Tail->Text[0], 5);
}

TEST(LineListTest, AddLineCutsAt255AndCopies) {
  LineList l;
  std::string s(300, 'x');
  AddLine(l, s);
  // A node that only pointed into s would now begin with 'y'.
  s[0] = 'y';
  EXPECT_EQ(l.Head->TextView(), std::string(255, 'x'));
}

TEST(LineListTest, FreeEmptiesAndListCanBeRefilled) {
  LineList l;
  // On a list that never held a node the walk ends at once and both pointers stay null.
  FreeLineList(l);
  EXPECT_EQ(l.Head, nullptr);
  EXPECT_EQ(l.Tail, nullptr);
  EXPECT_EQ(LineCount(l), 0);

  AddLine(l, "a");
  AddLine(l, "b");
  FreeLineList(l);
  EXPECT_EQ(l.Head, nullptr);
  EXPECT_EQ(l.Tail, nullptr);

  // AddLine chooses its branch by Head being null; a Head left set by the free would make it link
  // through a deleted Tail.
  AddLine(l, "c");
  EXPECT_EQ(Forward(l), (std::vector<std::string>{"c"}));
  EXPECT_EQ(l.Head, l.Tail);
}

TEST(LineListTest, OwnsItsNodesAndMovesThem) {
  // Leak or double-free shows under the sanitizers; here the links show.
  LineList a;
  AddLine(a, "one");
  AddLine(a, "two");
  LineList b(std::move(a));
  EXPECT_EQ(a.Head, nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.Tail, nullptr);
  EXPECT_EQ(Forward(b), (std::vector<std::string>{"one", "two"}));

  LineList c;
  AddLine(c, "old");
  c = std::move(b);            // the old node of c is freed
  EXPECT_EQ(b.Head, nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(Forward(c), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Backward(c), (std::vector<std::string>{"two", "one"}));

  // Freed early, the list is empty and its end frees nothing twice.
  FreeLineList(c);
  EXPECT_EQ(LineCount(c), 0);
}

// A full buffer is handed on only when one more character arrives, and the rest only if it is not
// empty, so 510 characters give two pieces and no empty third. For {200, 100} the second text
// gives 55 characters to the first piece and leaves 45.
TEST(LineListTest, ReflowToBlocks) {
  struct ReflowCase {
    const char* name;
    std::vector<std::size_t> lengths;  // of the source texts
    std::vector<std::size_t> pieces;   // expected piece sizes
  };
  const std::vector<ReflowCase> cases = {
      {"empty list", {}, {}},
      {"all empty texts", {0, 0, 0}, {}},
      {"255 in one text", {255}, {255}},
      {"256 as 255 and 1", {255, 1}, {255, 1}},
      {"256 as 1 and 255", {1, 255}, {255, 1}},
      {"510 gives exactly two", {255, 255}, {255, 255}},
      {"2 and 3 join without separator", {2, 3}, {5}},
      {"boundary inside a text", {200, 100}, {255, 45}},
      {"boundary inside a later text",
       {100, 100, 100, 100, 100, 100},
       {255, 255, 90}},
      {"empty texts around a full piece", {0, 255, 0}, {255}},
      {"empty text at a boundary", {255, 0, 1}, {255, 1}},
      {"many short texts", std::vector<std::size_t>(200, 3), {255, 255, 90}},
  };
  for (const ReflowCase& c : cases) {
    SCOPED_TRACE(c.name);
    LineList src;
    std::vector<std::string> texts;
    std::string joined;
    for (std::size_t len : c.lengths) {
      // Every character differs from its neighbours, so a lost, doubled or
      // moved character shows.
      std::string t;
      for (std::size_t i = 0; i < len; ++i) {
        // The codes run from 33 to 122 and repeat every 90 places. Counting on joined keeps the
        // pattern going across texts: the second piece starts at place 255, where 255 % 90 = 75
        // gives 'l'.
        t.push_back(static_cast<char>('!' + joined.size() % 90));
        joined.push_back(t.back());
      }
      texts.push_back(t);
      AddLine(src, t);
    }

    // A new list for each case, because ReflowToBlocks resets dst without freeing nodes it held.
    LineList dst;
    ReflowToBlocks(src, dst);

    EXPECT_EQ(LineCount(dst), c.pieces.size());
    std::vector<std::size_t> sizes;
    std::string rejoined;
    for (const std::string& piece : Forward(dst)) {
      sizes.push_back(piece.size());
      rejoined += piece;
    }
    EXPECT_EQ(sizes, c.pieces);
    // The sizes alone would pass with wrong or reordered characters.
    EXPECT_EQ(rejoined, joined);
    EXPECT_EQ(Forward(src), texts);
    // The pieces are linked both ways like any list.
    std::vector<std::string> back = Backward(dst);
    std::vector<std::string> fwd = Forward(dst);
    EXPECT_EQ(back, std::vector<std::string>(fwd.rbegin(), fwd.rend()));
  }
}

}  // namespace
}  // namespace kivran
