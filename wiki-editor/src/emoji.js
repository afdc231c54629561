// The emoji the editor offers: every emoji with a character, with its description, short-code
// aliases, tags and category (GitHub's emoji list, as the gemoji package carries it). The page
// draws them with its colour emoji font; no picture is fetched.
import { gemoji } from 'gemoji';

export const emojiEntries = Object.freeze(gemoji
  .filter((e) => typeof e.emoji === 'string' && e.emoji)
  .map((e) => Object.freeze({ emoji: e.emoji, description: e.description ?? '', aliases: [...(e.names ?? [])], tags: [...(e.tags ?? [])], category: e.category ?? '' })));
