#pragma once
// The sound cards that audio capture can use: cards whose control interface
// opens and describes itself. They take indexes 0, 1, ... in card-number
// order; a card that fails the check takes none.

#include <string>
#include <vector>

// Where the cards come from: ALSA on a real host, a stand-in in tests.
class AlsaCardProbe {
public:
    virtual ~AlsaCardProbe() = default;
    // The card after `card` (-1: the first); -1 when there is none.
    virtual int next(int card) = 0;
    // The card's name, false when its control interface fails.
    virtual bool describe(int card, std::string& name) = 0;
};

// ALSA's own cards.
AlsaCardProbe& alsa_system_probe();

struct AlsaCard {
    int card = -1;         // ALSA card number
    std::string name;      // the card's name, as listed
    std::string device;    // "hw:N", the PCM that records from it
};

// Usable cards in index order, at most `limit`.
std::vector<AlsaCard> alsa_usable_cards(AlsaCardProbe& probe, int limit);
