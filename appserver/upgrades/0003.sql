-- The trigger of the main department (its exception came in the step before:
-- a step uses only what committed steps made).
CREATE TRIGGER DIVISIONS_KEEP_MAIN FOR DIVISIONS
ACTIVE BEFORE UPDATE OR DELETE POSITION 0
AS
BEGIN
  IF (DELETING) THEN
  BEGIN
    IF (OLD.MAIN = 1) THEN
      EXCEPTION E_MAIN_DIVISION;
  END
  ELSE IF (NEW.MAIN = 1 AND NEW.DELETED <> 0) THEN
    EXCEPTION E_MAIN_DIVISION;
END
;;
