// Full-matrix Levenshtein distance of two strings.
#include "editdist.h"

#include <cstdlib>
#include <cstring>

// Builds a table whose cell (i, j) is the distance between the first i characters of s and the
// first j of t, then reads the answer from its last corner.
int EditDistance::Minimum(int a, int b, int c) {
  int m = a;
  if (b < m) m = b;
  if (c < m) m = c;
  return m;
}

// Callers pass s_len, not the row width: column 0 adds a cell, so with nCols 3, column 2 of row 1
// is at 2 + 1 * 4 = 6.
int* EditDistance::GetCellPointer(int* pOrigin, int col, int row, int nCols) {
  return pOrigin + col + (long)row * (nCols + 1);
}

int EditDistance::GetAt(int* pOrigin, int col, int row, int nCols) {
  return *GetCellPointer(pOrigin, col, row, nCols);
}

void EditDistance::PutAt(int* pOrigin, int col, int row, int nCols, int x) {
  *GetCellPointer(pOrigin, col, row, nCols) = x;
}

int EditDistance::LD(const char* s, const char* t) {
  return LD(s, (int)strlen(s), t, (int)strlen(t));
}

int EditDistance::LD(const char* s, int s_len, const char* t, int t_len) {
  if (s_len == 0) return t_len;
  if (t_len == 0) return s_len;
  // Columns follow s, rows follow t.
  int* d =
      (int*)malloc(sizeof(int) * (size_t)(s_len + 1) * (size_t)(t_len + 1));
  // Against an empty prefix, i characters cost i edits.
  for (int i = 0; i <= s_len; i++) PutAt(d, i, 0, s_len, i);
  for (int j = 0; j <= t_len; j++) PutAt(d, 0, j, s_len, j);
  for (int i = 1; i <= s_len; i++) {
    for (int j = 1; j <= t_len; j++) {
      int cost = (s[i - 1] == t[j - 1]) ? 0 : 1;
      // Ascending loops have already filled all three neighbours. For "ab"/"b" the last cell is
      // min(2 + 1, 1 + 1, 1 + 0) = 1.
      PutAt(
          d, i, j, s_len,
          Minimum(GetAt(d, i, j - 1, s_len) + 1, GetAt(d, i - 1, j, s_len) + 1,
                  GetAt(d, i - 1, j - 1, s_len) + cost));
    }
  }
  int result = GetAt(d, s_len, t_len, s_len);
  free(d);
  return result;
}
