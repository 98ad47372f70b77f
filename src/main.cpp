#include "app/run.hpp"

int main(int argc, char** argv) { return pictova::app::run(argc, argv); }
