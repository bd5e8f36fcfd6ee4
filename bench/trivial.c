/* The least program there is: the benchmark's reference for the start of a
   process, and the Corvantix.exe that the benchmark's runs launch. */
int main(void) { return 0; }
