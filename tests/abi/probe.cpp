// A function the library does not have: linked into variants of it by
// broken_variants.sh, to see how the ABI check takes an addition.
extern "C" __attribute__((visibility("default"))) int appcheck_abi_probe() { return 1; }
