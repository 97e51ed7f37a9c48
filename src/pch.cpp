// Compiled only to build the product libraries' precompiled header.
