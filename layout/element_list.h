// Lists of positioned elements chained through their same-top links (sameTopPrev / sameTopNext): the
// chunk's element list, a framed area's own and side lists, the lists of a cell. A list is its head
// and tail; an element is in at most one list at a time.
#pragma once

#include "layout/convert_engine.h"

// Appends e to the list.
inline void AppendToList(tagDivInfo** head, tagDivInfo** tail, tagDivInfo* e) {
  e->sameTopPrev = *tail;
  e->sameTopNext = nullptr;
  if (*tail != nullptr)
    (*tail)->sameTopNext = e;
  else
    *head = e;
  *tail = e;
}

// Takes e out of the list; its own links are cleared.
inline void UnlinkFromList(tagDivInfo** head, tagDivInfo** tail, tagDivInfo* e) {
  if (e->sameTopPrev != nullptr) e->sameTopPrev->sameTopNext = e->sameTopNext;
  if (e->sameTopNext != nullptr) e->sameTopNext->sameTopPrev = e->sameTopPrev;
  if (*head == e) *head = e->sameTopNext;
  if (*tail == e) *tail = e->sameTopPrev;
  e->sameTopPrev = e->sameTopNext = nullptr;
}

// Puts e at the front of a list that has no tail.
inline void PushFrontOfList(tagDivInfo** head, tagDivInfo* e) {
  e->sameTopPrev = nullptr;
  e->sameTopNext = *head;
  if (*head != nullptr) (*head)->sameTopPrev = e;
  *head = e;
}
