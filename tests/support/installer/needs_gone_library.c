/* A program that the dynamic loader cannot start: the library it is linked with is built
 * without a path the loader knows, so `ldd` reports it "not found". */
int installer_gone_library_function(void);

int main(void) { return installer_gone_library_function(); }
