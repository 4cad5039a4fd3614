// The household's hand, for the crash test: merges and splits whatever devices the history
// holds, a few milliseconds apart, until it is killed. A program of its own, so that the
// test kills a process that never forked from a threaded one.
#include <unistd.h>

#include <random>

#include "kivtools/history.h"

int main() {
    q7_handle *store = q7_init_ex(Q7_OPEN_EXISTING);
    if (!store) return 1;
    kivtools::History history(store);
    std::mt19937 chance(62);
    for (;;) {
        const std::vector<kivtools::HistoryDevice> all = history.devices();
        if (all.size() >= 2) {
            const auto &a = all[chance() % all.size()], &b = all[chance() % all.size()];
            if (a.macs.size() > 1) history.split(a.id, a.macs.back().mac);
            else if (a.id != b.id) history.merge(a.id, b.id);
        }
        usleep(2000 + chance() % 5000);
    }
}
