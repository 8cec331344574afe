int main() { return 0; }  // placeholder while the modules land
