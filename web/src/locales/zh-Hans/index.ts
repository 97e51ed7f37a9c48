// Every namespace of this language, as one chunk.
export default import.meta.glob<Record<string, string>>("./*.json", { eager: true, import: "default" });
