#pragma once
// Kavrel-owned direct-call traits: profile-neutral shared base.
ZUL_TRANSLATED_TRAIT(80001400, add_leaf, 0x00000000u);
