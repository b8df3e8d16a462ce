// list_msgs: prints every message of every group of the catalogue (group, id,
// name, payload size, secret fields, schema), one line each.
//
//     list_msgs

#include <cstdio>

#include "orvanta/msgs/tools/catalogue_listing.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        fprintf(stderr, "usage: %s (takes no arguments)\n", argv[0]);
        return 1;
    }
    if (!orvanta::msgs::print_listing(orvanta::msgs::catalogue_listing(), stdout)) {
        fprintf(stderr, "%s: cannot write the listing\n", argv[0]);
        return 1;
    }
    return 0;
}
