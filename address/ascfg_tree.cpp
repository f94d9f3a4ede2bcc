// Domain tables: labels under a root, found without regard to ASCII case.
#include <cstring>
#include <string>

#include "address/ascfg.h"
#include "platform/charset/charset.h"

namespace {

// Builds and searches the trees of heap nodes behind the domain tables. ASAddDomainName splits an
// Internet name from the right with ASSplitLastLabel and hands each label to ASAddDomainNode,
// which reuses a matching child or appends a new one, so names with a common ending share their
// upper nodes. Flag 1 marks a node where a whole domain ends. Each node owns copies of its texts,
// and these go with it when ASFreeDomainTree releases the tree.
char* HeapText(const char* text, i16 length) {
  auto* copy = new char[static_cast<std::size_t>(length) + 1];
  if (length > 0) std::memcpy(copy, text, static_cast<std::size_t>(length));
  copy[length] = '\0';
  return copy;
}

// Folds only ASCII letters, so other characters match only byte for byte; platform names are
// therefore put through ASDomainKey first.
bool LabelEquals(const ASDOMAINNODE* node, const char* label, i16 length) {
  if (node->labelLength != length) return false;
  for (i16 i = 0; i < length; ++i) {
    char a = node->label[i];
    char b = label[i];
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return true;
}

void FreeNode(ASDOMAINNODE* node) {
  delete[] node->label;
  delete[] node->value;
  delete node;
}

}  // namespace

void ASCopyBounded(char* dst, std::size_t size, const char* src) {
  if (dst == nullptr || size == 0) return;
  // Looks at no more than size - 1 characters, so the source needs no terminator within that
  // range. With size 4, "abcdef" becomes "abc"; a null source gives an empty text.
  std::size_t n = src == nullptr ? 0 : strnlen(src, size - 1);
  if (n > 0) std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void ASDomainKey(const char* name, char* out, std::size_t outsize) {
  std::string mapped;
  if (name == nullptr) name = "";
  // Printable ASCII, which every domain of a route is, maps letter by letter; other bytes may
  // begin a character of several and go through the character set's case map.
  std::size_t length = 0;
  while (name[length] >= 0x20 && name[length] < 0x7F) ++length;
  // The scan stops at the first byte outside printable ASCII, so standing on the terminator means
  // the whole name can be mapped here.
  if (name[length] == '\0') {
    mapped.assign(name, length);
    for (char& c : mapped)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    ASCopyBounded(out, outsize, mapped.c_str());
    return;
  }
  // If the case map fails, the name is used as it stands, so it still gets a key.
  if (CSCaseMap(name, static_cast<u32>(std::strlen(name)), CS_CASE_UPPER, &mapped) != NOERROR)
    mapped = name;
  ASCopyBounded(out, outsize, mapped.c_str());
}

// Returns 1 when the whole name is one label, else 0. "mail.example.com" gives dot position 12,
// label "com" and length 3. The label points into name, so it must be used before name changes.
int ASSplitLastLabel(const char* name, std::size_t* dot_position, const char** label,
                     i16* length) {
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) {
    *dot_position = 0;
    *label = name;
    *length = static_cast<i16>(strnlen(name, MTACF_LONG_TEXT - 1));
    return 1;
  }
  *dot_position = static_cast<std::size_t>(dot - name);
  *label = dot + 1;
  *length = static_cast<i16>(strnlen(dot + 1, MTACF_LONG_TEXT - 1));
  return 0;
}

ASDOMAINNODE* ASNewDomainNode(const char* label, i16 length, const char* value,
                              i16 value_length, i32 flag) {
  if (length < 0 || value_length < 0) return nullptr;
  auto* node = new ASDOMAINNODE;
  node->label = HeapText(label, length);
  node->labelLength = length;
  if (value != nullptr) {
    node->value = HeapText(value, value_length);
    node->valueLength = value_length;
  }
  node->flag = flag;
  return node;
}

// Searches direct children only, not deeper levels. On a miss, flag keeps what the caller had in
// it.
ASDOMAINNODE* ASFindDomainNode(const ASDOMAINNODE* table, const char* label, i16 length,
                               i32* flag) {
  if (table == nullptr || label == nullptr) return nullptr;
  for (ASDOMAINNODE* child = table->firstChild; child != nullptr; child = child->nextSibling) {
    if (LabelEquals(child, label, length)) {
      if (flag != nullptr) *flag = child->flag;
      return child;
    }
  }
  return nullptr;
}

// Adding a label twice gives one node: a flag of 1 survives, a first value is kept, and a value is
// filled in where there was none. The node returned belongs to the tree and must not be freed by
// the caller.
ASDOMAINNODE* ASAddDomainNode(ASDOMAINNODE* node, const char* label, i16 length,
                              const char* value, i16 value_length, i32 flag) {
  if (node == nullptr || label == nullptr) return nullptr;
  if (ASDOMAINNODE* found = ASFindDomainNode(node, label, length, nullptr)) {
    // A domain this MTA serves stays served; the first mapping wins.
    if (found->flag != 1) found->flag = flag;
    if (found->value == nullptr && value != nullptr) {
      found->value = HeapText(value, value_length);
      found->valueLength = value_length;
    }
    return found;
  }
  ASDOMAINNODE* added = ASNewDomainNode(label, length, value, value_length, flag);
  if (added == nullptr) return nullptr;
  // Follows the links themselves, so an empty list needs no case of its own. Appending keeps the
  // children in the order they were added, which is the order ASBuildDomainNameTable walks them.
  ASDOMAINNODE** tail = &node->firstChild;
  while (*tail != nullptr) tail = &(*tail)->nextSibling;
  *tail = added;
  return added;
}

// "mail.example.com" becomes com, then example under it, then mail, with flag 1 on mail alone.
// Adding "example.com" later reuses the first two nodes and raises example to 1.
ASDOMAINNODE* ASAddDomainName(ASDOMAINNODE* table, const char* name) {
  if (table == nullptr || name == nullptr) return nullptr;
  std::string rest(name, strnlen(name, MTACF_LONG_TEXT - 1));
  ASDOMAINNODE* node = table;
  ASDOMAINNODE* last = nullptr;
  while (!rest.empty()) {
    std::size_t dot = 0;
    const char* label = nullptr;
    i16 length = 0;
    const int whole = ASSplitLastLabel(rest.c_str(), &dot, &label, &length);
    if (length > 0) {
      // Only the leftmost label ends a whole domain; inner labels keep what they had.
      node = ASAddDomainNode(node, label, length, nullptr, 0, whole ? 1 : 0);
      if (node == nullptr) return nullptr;
      last = node;
    } else if (whole) {
      break;
    }
    if (whole) break;
    // Drops the dot and the label just handled, which also ends the use of label; the node already
    // has its own copy.
    rest.resize(dot);
  }
  // A name whose leftmost label was empty ("a..b" cut to ".b") still ends at its last node.
  if (last != nullptr) last->flag = 1;
  return last;
}

void ASFreeDomainTree(ASDOMAINNODE* node) {
  while (node != nullptr) {
    // The sibling is read before the node is deleted. Recursion goes only down to children, so a
    // long row of siblings does not deepen the stack.
    ASDOMAINNODE* next = node->nextSibling;
    ASFreeDomainTree(node->firstChild);
    FreeNode(node);
    node = next;
  }
}

// The roots are static objects and must not be deleted. Clearing firstChild leaves an empty table
// that can be filled again or emptied once more.
void ASFreeDomainChildren(ASDOMAINNODE* root) {
  if (root == nullptr) return;
  ASFreeDomainTree(root->firstChild);
  root->firstChild = nullptr;
}
