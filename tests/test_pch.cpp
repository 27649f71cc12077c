// Owner of the precompiled GoogleTest headers that every test executable of
// the build tree reuses; it builds them and does nothing else.
int main() { return 0; }
