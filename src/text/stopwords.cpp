/*
 * Supplies built-in stopword lists per language and turns either one of them or a configured
 * override into a StopwordSet. Each entry is not stored as written: build_stopword_set runs it
 * through for_each_token with the caller's punctuation flag and lowercases any token that needs
 * it, so one entry can yield several stopwords. An engaged override replaces the built-in list
 * entirely, and a language without a list of its own yields an empty set unless an override is
 * given.
 */
#include "text/stopwords.h"

#include "text/tokenizer.h"

namespace lumora {

// The lists are function-local statics, built once on the first call with C++'s thread-safe static
// initialisation; their views point at string literals, so the returned reference stays valid for
// the rest of the program.
const std::vector<std::string_view>& builtin_stopwords(Language language) {
  // Stored without accents, as the lists have always been (the spanish list
  // alone also holds "también"). Changing a word changes which documents
  // match, so these lists are part of the index's meaning.
  static const std::vector<std::string_view> kEnglish = {
      "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any",
      "are", "aren't", "as", "at", "be", "because", "been", "before", "being", "below",
      "between", "both", "but", "by", "can't", "cannot", "could", "couldn't", "did",
      "didn't", "do", "does", "doesn't", "doing", "don't", "down", "during", "each", "few",
      "for", "from", "further", "had", "hadn't", "has", "hasn't", "have", "haven't",
      "having", "he", "her", "here", "hers", "herself", "him", "himself", "his", "how", "i",
      "if", "in", "into", "is", "isn't", "it", "its", "itself", "let", "me", "more", "most",
      "mustn't", "my", "myself", "no", "nor", "not", "of", "off", "on", "once", "only",
      "or", "other", "ought", "our", "ours", "ourselves", "out", "over", "own", "same",
      "shan't", "she", "should", "shouldn't", "so", "some", "such", "than", "that", "the",
      "their", "theirs", "them", "themselves", "then", "there", "these", "they", "this",
      "those", "through", "to", "too", "under", "until", "up", "very", "was", "wasn't",
      "we", "were", "weren't", "what", "when", "where", "which", "while", "who", "whom",
      "why", "with", "won't", "would", "wouldn't", "you", "your", "yours", "yourself",
      "yourselves",
  };
  // The lone letters are entries like any other, so a single-letter token equal to one of them is
  // a stopword.
  static const std::vector<std::string_view> kFrench = {
      "au", "aux", "avec", "ce", "ces", "dans", "de", "des", "du", "elle", "en", "et",
      "eux", "il", "ils", "je", "la", "le", "les", "leur", "lui", "ma", "mais", "me",
      "meme", "mes", "moi", "mon", "ne", "nos", "notre", "nous", "on", "ou", "par", "pas",
      "pour", "qu", "que", "qui", "sa", "se", "ses", "son", "sur", "ta", "te", "tes", "toi",
      "ton", "tu", "un", "une", "vos", "votre", "vous", "c", "d", "j", "l", "m", "n", "s",
      "t", "y", "est", "ete", "etre", "avoir", "cette", "sont",
  };
  static const std::vector<std::string_view> kGerman = {
      "aber", "alle", "als", "also", "am", "an", "auch", "auf", "aus", "bei", "bin", "bis",
      "bist", "da", "dann", "das", "dass", "dein", "der", "den", "des", "dem", "die",
      "dies", "diese", "doch", "dort", "du", "durch", "ein", "eine", "einem", "einen",
      "einer", "eines", "er", "es", "euer", "eure", "fur", "hab", "habe", "haben", "hat",
      "hatte", "hier", "ich", "ihr", "im", "in", "ist", "ja", "jede", "jetzt", "kann",
      "kein", "man", "mein", "mit", "muss", "nach", "nicht", "noch", "nun", "nur", "ob",
      "oder", "sein", "sich", "sie", "sind", "so", "uber", "um", "und", "uns", "unser",
      "vom", "von", "vor", "war", "waren", "was", "weg", "weil", "wenn", "werden", "wie",
      "wir", "wird", "wo", "zu", "zum", "zur",
  };
  static const std::vector<std::string_view> kPortuguese = {
      "a", "ao", "aos", "as", "com", "como", "da", "das", "de", "dela", "dele", "depois",
      "do", "dos", "e", "ela", "elas", "ele", "eles", "em", "entre", "era", "essa", "esse",
      "esta", "este", "eu", "foi", "for", "isso", "isto", "ja", "lhe", "mais", "mas", "me",
      "mesmo", "meu", "minha", "muito", "na", "nao", "nas", "nem", "no", "nos", "nossa",
      "nosso", "num", "numa", "o", "os", "ou", "para", "pela", "pelo", "por", "qual",
      "quando", "que", "quem", "se", "sem", "ser", "seu", "sua", "so", "sao", "tambem",
      "te", "tem", "tu", "um", "uma", "voce", "vos",
  };
  // Because both spellings are present, either form of that word counts as a stopword.
  static const std::vector<std::string_view> kSpanish = {
      "a", "al", "algo", "ante", "antes", "como", "con", "contra", "cual", "cuando", "de",
      "del", "desde", "donde", "dos", "el", "ella", "ellos", "en", "entre", "era", "eres",
      "es", "esa", "ese", "eso", "esta", "estan", "este", "esto", "ha", "hasta", "hay",
      "la", "las", "le", "les", "lo", "los", "mas", "me", "mi", "mucho", "muy", "nada",
      "ni", "no", "nos", "o", "otra", "otro", "para", "pero", "poco", "por", "porque",
      "que", "quien", "se", "sea", "si", "sin", "sobre", "son", "su", "sus", "también",
      "tambien", "te", "tiene", "todo", "tu", "un", "una", "uno", "y", "ya", "yo",
  };
  // Shared by every language the switch does not name; iterating it adds nothing.
  static const std::vector<std::string_view> kNone;
  // Only five languages have lists; Italian, Dutch, Swedish, Norwegian, Danish, Russian and None
  // all reach the default case.
  switch (language) {
    case Language::English: return kEnglish;
    case Language::French: return kFrench;
    case Language::German: return kGerman;
    case Language::Portuguese: return kPortuguese;
    case Language::Spanish: return kSpanish;
    default: return kNone;
  }
}

// Entries are tokenized with the given split flag, so an entry such as "aren't" may add one token
// or several depending on it.
StopwordSet build_stopword_set(Language language,
                               const std::optional<std::vector<std::string>>& override_list,
                               bool split_on_punctuation) {
  StopwordSet set;
  // One scratch buffer, refilled by lowercase_into for each token that needs lowering.
  std::string lowered;
  auto add_entry = [&](std::string_view entry) {
    for_each_token(entry, split_on_punctuation, [&](std::string_view token) {
      // Tokens that are already lowercase skip the conversion and go into the set as they are.
      if (needs_lowercase(token)) {
        lowercase_into(token, lowered);
        set.emplace(lowered);
      } else {
        set.emplace(token);
      }
    });
  };
  // An engaged optional wins even when its vector is empty, which gives an empty set whatever the
  // language.
  if (override_list) {
    for (const auto& entry : *override_list) add_entry(entry);
  } else {
    for (std::string_view entry : builtin_stopwords(language)) add_entry(entry);
  }
  return set;
}

}  // namespace lumora
