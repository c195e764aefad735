/* The baseline: a C program that only starts and exits. */
int main(void) { return 0; }
