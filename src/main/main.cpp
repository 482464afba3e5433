#include "src/main/app_main.hpp"

int main() { ostrel::app_main(); }
