// The skill catalogue cache without the page around it: the reader of `skill_list`, the current
// interface language and the change notice come in, so the sharing rules can be tested alone.
//
// At most one read is in flight. An unforced call, or any call while a forced read runs, shares
// the read in flight; a forced call during an unforced read waits for it to settle (its failure
// ignored) and then reads again, so a read that began before a write never stands for the state
// after it. The cache is kept for the language current when its answer arrived.
export function createSkillCatalog({ list, locale, notify = () => {} }) {
  const cache = { locale: null, skills: [], invalidFiles: [], loaded: false };
  let inFlight = null; // { promise, forced }
  const arrayOf = (value) => (Array.isArray(value) ? value : []);
  const snapshot = () => ({ locale: cache.locale, skills: cache.skills, invalidFiles: cache.invalidFiles });

  function read(forced) {
    const promise = Promise.resolve().then(list).then((answer) => {
      cache.skills = arrayOf(answer?.skills);
      cache.invalidFiles = arrayOf(answer?.invalidFiles);
      cache.locale = locale();
      cache.loaded = true;
      return snapshot();
    });
    const entry = { promise, forced };
    inFlight = entry;
    const clear = () => { if (inFlight === entry) inFlight = null; };
    promise.then(clear, clear);
    return promise;
  }

  function loadSkills({ force = false } = {}) {
    if (!force && cache.loaded && cache.locale === locale()) return Promise.resolve(snapshot());
    if (inFlight) {
      if (!force || inFlight.forced) return inFlight.promise;
      return inFlight.promise.catch(() => {}).then(() => (inFlight?.forced ? inFlight.promise : read(true)));
    }
    return read(force);
  }

  function invalidateSkills() {
    cache.loaded = false;
    cache.locale = null;
  }

  return {
    loadSkills,
    invalidateSkills,
    notifySkillsChanged() {
      invalidateSkills();
      notify();
    },
    skillById: (id) => cache.skills.find((s) => s.id === id) ?? null,
    enabledSkills: () => cache.skills.filter((s) => s.enabled !== false),
  };
}
