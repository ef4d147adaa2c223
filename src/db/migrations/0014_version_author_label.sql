-- The colleague's display name as it was when it saved the version.
ALTER TABLE versions ADD COLUMN author_label text;

ALTER TABLE versions ADD CONSTRAINT versions_author_label_shape CHECK (
  author_label IS NULL
  OR (btrim(author_label) = author_label
      AND char_length(author_label) BETWEEN 1 AND 200
      AND author_label !~ '[[:cntrl:]]')
);
