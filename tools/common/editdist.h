// EditDistance: a stand-alone Levenshtein distance on plain strings, computed
// with a full matrix (the text metric computes the same with one row).
#ifndef EDITDIST_H
#define EDITDIST_H

class EditDistance {
 public:
  int LD(const char* s, const char* t);
  int LD(const char* s, int s_len, const char* t, int t_len);

 private:
  int Minimum(int a, int b, int c);
  // The matrix is stored row after row with nCols + 1 cells per row.
  int* GetCellPointer(int* pOrigin, int col, int row, int nCols);
  int GetAt(int* pOrigin, int col, int row, int nCols);
  void PutAt(int* pOrigin, int col, int row, int nCols, int x);
};

#endif  // EDITDIST_H
