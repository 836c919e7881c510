/* The library of needs_gone_library.c. */
int installer_gone_library_function(void) { return 0; }
