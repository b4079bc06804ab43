-- The search dialog compares names without regard to case; these serve
-- "Surname:" and "Name:" typed whole or as a beginning.
CREATE INDEX IX_PEOPLE_L_NAME_UPPER ON PEOPLE COMPUTED BY (UPPER(L_NAME))
;;
CREATE INDEX IX_PEOPLE_F_NAME_UPPER ON PEOPLE COMPUTED BY (UPPER(F_NAME))
;;
