/*
 * Walks the card numbers an AlsaCardProbe hands out and keeps the cards it can describe, each with
 * its hw name; SystemProbe answers from ALSA's control interface.
 */
#include "capture/alsa_cards.h"

#include <alsa/asoundlib.h>

#include <cstdio>

namespace {

class SystemProbe final : public AlsaCardProbe {
public:
    int next(int card) override
    {
        // snd_card_next sets card to -1 after the last one, so an error and the end of the list
        // both end the walk.
        return snd_card_next(&card) < 0 ? -1 : card;
    }

    bool describe(int card, std::string& name) override
    {
        char hw[16];
        std::snprintf(hw, sizeof(hw), "hw:%d", card);
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, hw, SND_CTL_NONBLOCK) < 0) {
            return false;
        }
        snd_ctl_card_info_t* info = nullptr;
        // Stack memory, gone when the function returns, so it needs no free.
        snd_ctl_card_info_alloca(&info);
        const bool ok = snd_ctl_card_info(ctl, info) >= 0;
        if (ok) {
            name = snd_ctl_card_info_get_name(info);
        }
        snd_ctl_close(ctl);
        return ok;
    }
};

} // namespace

AlsaCardProbe& alsa_system_probe()
{
    static SystemProbe probe;
    return probe;
}

std::vector<AlsaCard> alsa_usable_cards(AlsaCardProbe& probe, int limit)
{
    std::vector<AlsaCard> cards;
    // Bounded by the card count ALSA allows, whatever the probe answers.
    constexpr int kMaxSteps = 256;
    int card = probe.next(-1);
    // A failing card uses up a step but no index: if card 1 of 0, 1 and 2 fails, index 1 is hw:2.
    for (int steps = 0; card >= 0 && steps < kMaxSteps && static_cast<int>(cards.size()) < limit; ++steps) {
        AlsaCard usable;
        if (probe.describe(card, usable.name)) {
            char hw[16];
            std::snprintf(hw, sizeof(hw), "hw:%d", card);
            usable.card = card;
            usable.device = hw;
            cards.push_back(std::move(usable));
        }
        card = probe.next(card);
    }
    return cards;
}
