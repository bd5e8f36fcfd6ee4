// A program of nothing but one library of the host layer, whole, and the
// libraries beneath it: it links only when that library calls nothing of
// the folders above it.
int main() { return 0; }
