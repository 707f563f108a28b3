// The pages' texts and locale matching live here.
export {};
